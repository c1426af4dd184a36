-- One page of the workers' maintenance's sweep for Pending jobs left waiting
-- on a job that ended without success (cancelled, purged, revoked, expired
-- or dead) whose cascade was lost (after job_lib). Only while no cascade is
-- under way at all, so that it never runs beside a live call's. ARGV[2] the
-- cursor of the read (SSCAN) of the Pending set, ARGV[3] its COUNT, ARGV[4]
-- the time (ms) stamped on the jobs its cascades end.
-- For each such job it starts again, due at once for the maintenance to
-- step (cascades.hpp), the cascade of the job it waits on, in its
-- namespace: named for the job that job's own error names ("dependency
-- cancelled: <id>", "dependency failed: <id>"), walked from both, with that
-- text; else from that job, as its end would have ("dependency failed" after
-- a dead letter, the set's text for the jobs of the queue a purge ended it
-- with ("purged") or of the task a revocation did ("revoked"), "dependency
-- cancelled" otherwise). A job of another namespace than the one it waits on
-- is left, as a cascade leaves it; so is one whose document does not read.
-- Answers {the next cursor ("0" once the set is read through), the roots of
-- the cascades it started}.
local cursor = ARGV[2]
if redis.call('EXISTS', K.CASCADES) == 1 then return {cursor, 0} end
local now = ARGV[4]
local page = redis.call('SSCAN', K.STATUS .. '0', cursor, 'COUNT', ARGV[3])
local roots, taken = 0, {}
local function start(c, root, reason, scope)
  if taken[c .. '\n' .. root] then return end
  taken[c .. '\n' .. root] = true
  if cascade_root(c, root, reason, scope, now, '0') then roots = roots + 1 end
end
local function sweep(id)
  local deps = redis.call('SMEMBERS', K.JOB .. id .. ':depends_on')
  if #deps == 0 then return end
  local doc = redis.call('GET', K.JOB .. id)
  if not doc or raw(doc, 'status') ~= '"Pending"' then return end
  local scope = raw(doc, 'namespace')
  for _, d in ipairs(deps) do
    local ended = redis.call('GET', K.ARCHIVED .. d)
    if ended and raw(ended, 'namespace') == scope then
      local status = raw(ended, 'status')
      if status == '"Dead"' then
        start('orphans:' .. d, d, 'dependency failed', scope)
      elseif status == '"Cancelled"' then
        local err = text(ended, 'error') or ''
        local reason, named = string.match(err, '^(dependency %a+): (.+)$')
        if reason == 'dependency cancelled' or reason == 'dependency failed' then
          start('orphans:' .. named, named, reason, scope)
          start('orphans:' .. named, d, reason, scope)
        elseif err == 'purged' or err == 'revoked' then
          local field = err == 'purged' and 'queue' or 'task_name'
          start('orphans:' .. d, d, 'dependency cancelled', scope)
          cascade_set('orphans:' .. d, field, text(ended, field), err)
        else
          start('orphans:' .. d, d, 'dependency cancelled', scope)
        end
      end
    end
  end
end
for _, id in ipairs(page[2]) do pcall(sweep, id) end
return {page[1], roots}
