-- Claims due jobs of some queues, in queue order (after job_lib): each
-- claimed job goes Pending -> Running (status and started_at changed in place)
-- and leaves its queue's pending index.
--
-- Only due scores are read: the pending index orders jobs by priority band,
-- then scheduled time, so the due jobs of a band are the scores from the
-- band's base to base + now, and the walk jumps from band to band. A job
-- whose dependencies are not all Complete is parked later in its band: it is
-- looked at again after an eighth of its age (at least `recheck` ms, at most
-- a minute), or at once when a job it waits on completes. Parked jobs do not
-- count against the window (up to `park_limit` per queue and call), and a
-- job of another namespace is paged past, so neither holds up the due jobs
-- behind them. An expired job is cancelled and archived, and the Pending jobs
-- waiting on it with it: the call gives their cascades (job_lib) one step of
-- CLAIM_CASCADE_BUDGET in all, and leaves what is left of them to the
-- workers' maintenance.
--
-- ARGV[1] key prefix, ARGV[2] now (ms), ARGV[3] the namespace as raw JSON
-- ("null" for none: only jobs without one), ARGV[4] the most jobs to claim,
-- ARGV[5] the members examined per queue (0: four per job still wanted, at
-- most 400), ARGV[6] recheck (ms), ARGV[7] park_limit, ARGV[8] the number of
-- queues, then the queues.
-- A job whose document the walk cannot read is set aside: it leaves its
-- queue's pending index and the Pending set for the set of unreadable jobs,
-- the Pending jobs waiting on it are cancelled, and the walk goes on with
-- the others.
-- Answers {error text or "", {claimed documents in claim order}, {their ids},
-- {id, reason, ... of the jobs set aside}, {per claimed job: 1 when its
-- execution claim was taken, 0 when another claim held it; empty when none
-- was asked}}: a failure part way still hands back the jobs claimed before it,
-- with their claims.
local NOW = ARGV[2]
local now = tonumber(NOW)
local ns = ARGV[3]
local limit = tonumber(ARGV[4])
local fixed_window = tonumber(ARGV[5])
local recheck = tonumber(ARGV[6])
local park_limit = tonumber(ARGV[7])
local pending_set, running_set = K.STATUS .. '0', K.STATUS .. '1'
local claimed, claimed_ids, set_aside = {}, {}, {}
local unreadable_set = key('jobs', 'unreadable')
local CLAIM_CASCADE_BUDGET = 100
local cascade_budget = CLAIM_CASCADE_BUDGET

-- Starts the cascade of the job `id`, ended without success, and gives it
-- what is left of the call's budget.
local function end_waiting(id, reason, scope)
  if cascade_root(id, id, reason, scope, NOW, '0') and cascade_budget > 0 then
    local _
    _, _, cascade_budget = cascade_step(id, cascade_budget, {})
  end
end

local function deps_met(id)
  for _, d in ipairs(redis.call('SMEMBERS', key('job', id, 'depends_on'))) do
    local doc = redis.call('GET', key('job', d)) or redis.call('GET', key('archived', d))
    if not doc or raw(doc, 'status') ~= '"Complete"' then return false end
  end
  return true
end

-- Reads every field the walk uses of a document; raises when one cannot be
-- read (no store command runs here, so only the document can be at fault).
local function check_doc(doc)
  for _, name in ipairs({'status', 'namespace', 'has_deps', 'started_at', 'completed_at', 'error', 'notes'}) do
    raw(doc, name)
  end
  text(doc, 'debounce_key')
  text(doc, 'queue')
  for _, name in ipairs({'scheduled_at', 'created_at', 'priority'}) do
    if type(num(doc, name)) ~= 'number' then error('job document without a numeric "' .. name .. '"') end
  end
  local expires = raw(doc, 'expires_at')
  if expires ~= 'null' and not tonumber(expires) then error('job document with an unreadable "expires_at"') end
end

-- The common document read in one pass of plain searches, each going on
-- from where the last one ended (the core writes the fields in a fixed
-- order; a key occurs once, so a match anywhere is the field): a Pending job
-- of the namespace with no start or end time, error, notes, expiry,
-- dependencies or debounce key. Answers its due time and its document as
-- claimed; nil for any other document, which the full checks below then
-- read (and set aside when they cannot).
local find, sub = string.find, string.sub
local TAIL = '"namespace":' .. ns .. ',"has_deps":false,"debounce_key":null}'
local function plain_claim(doc)
  local at = find(doc, '"status":"Pending"', 1, true)
  if not at then return nil end
  local _, e = find(doc, '"scheduled_at":', at + 18, true)
  if not e then return nil end
  local started = find(doc, '"started_at":null,"completed_at":null,', e, true)
  if not started then return nil end
  local p = find(doc, '"error":null,', started + 38, true)
  p = p and find(doc, '"notes":null,', p + 13, true)
  p = p and find(doc, '"expires_at":null,', p + 13, true)
  if not p or not find(doc, TAIL, #doc - #TAIL + 1, true) then return nil end
  local due = tonumber(string.match(doc, '^([^,}]*),', e + 1))
  if not due then return nil end
  -- '"status":"Pending"' is 18 characters long, '"started_at":null' 17.
  return due, sub(doc, 1, at - 1) .. '"status":"Running"' .. sub(doc, at + 18, started - 1) .. '"started_at":' ..
      NOW .. sub(doc, started + 17)
end

-- 'claimed', 'gone' (no longer in the due range), 'parked' (blocked by a
-- dependency, out of the due range) or 'kept' (passed over).
local function visit(id, pend)
  local doc = redis.call('GET', K.JOB .. id)
  if not doc then
    redis.call('ZREM', pend, id)
    return 'gone'
  end
  local due, running = plain_claim(doc)
  if due then
    if due > now or redis.call('SISMEMBER', pending_set, id) == 0 then return 'kept' end
    redis.call('SET', K.JOB .. id, running)
    redis.call('SREM', pending_set, id)
    redis.call('SADD', running_set, id)
    redis.call('ZREM', pend, id)
    claimed[#claimed + 1] = running
    claimed_ids[#claimed_ids + 1] = id
    return 'claimed'
  end
  local readable, problem = pcall(check_doc, doc)
  if not readable then
    redis.call('ZREM', pend, id)
    redis.call('SREM', pending_set, id)
    redis.call('SADD', unreadable_set, id)
    set_aside[#set_aside + 1] = id
    set_aside[#set_aside + 1] = tostring(problem)
    -- The jobs waiting on it are cancelled, as for a job that failed.
    local readable_ns, ns_of = pcall(raw, doc, 'namespace')
    if readable_ns then end_waiting(id, 'dependency failed', ns_of) end
    return 'gone'
  end
  if raw(doc, 'status') ~= '"Pending"' or raw(doc, 'namespace') ~= ns or num(doc, 'scheduled_at') > now or
      redis.call('SISMEMBER', pending_set, id) == 0 then
    return 'kept'
  end
  local expires = num(doc, 'expires_at')
  if expires and expires < now then
    doc = put(put(put(doc, 'status', '"Cancelled"'), 'completed_at', NOW), 'error', '"expired before execution"')
    archive(id, doc, 0, 'Cancelled', NOW)
    end_waiting(id, 'dependency cancelled', raw(doc, 'namespace'))
    return 'gone'
  end
  if raw(doc, 'has_deps') == 'true' and not deps_met(id) then
    local wait = math.min(math.max(math.floor((now - num(doc, 'created_at')) / 8), recheck), 60000)
    redis.call('ZADD', pend, 'XX', score(band_of(doc) + now + wait), id)
    return 'parked'
  end
  doc = put(put(doc, 'status', '"Running"'), 'started_at', NOW)
  redis.call('SET', K.JOB .. id, doc)
  redis.call('SREM', pending_set, id)
  redis.call('SADD', running_set, id)
  redis.call('ZREM', pend, id)
  local debounce = text(doc, 'debounce_key')
  if debounce then redis.call('ZREM', key('jobs', 'debounce', ns_token(text(doc, 'namespace')), debounce), id) end
  if raw(doc, 'notes') ~= 'null' then backlog_moves(id, doc, 'Running') end
  claimed[#claimed + 1] = doc
  claimed_ids[#claimed_ids + 1] = id
  return 'claimed'
end

local function claim_queue(queue, want, window)
  local pend = pending_key(queue)
  local got, examined, parked, lo = 0, 0, 0, '-inf'
  local function full() return got >= want or examined >= window or parked >= park_limit end
  for _ = 1, 2000 do
    if full() then return end
    local head = redis.call('ZRANGEBYSCORE', pend, lo, '+inf', 'WITHSCORES', 'LIMIT', 0, 1)
    if #head == 0 then return end
    local base = math.floor(tonumber(head[2]) / BAND) * BAND
    local hi = score(base + now)
    local kept = 0
    while not full() do
      local n = math.min(window - examined, want - got + 16)
      local page = redis.call('ZRANGEBYSCORE', pend, head[2], hi, 'LIMIT', kept, n)
      for _, id in ipairs(page) do
        local r = visit(id, pend)
        if r == 'parked' then
          parked = parked + 1
        else
          examined = examined + 1
          if r == 'kept' then kept = kept + 1 elseif r == 'claimed' then got = got + 1 end
        end
        if full() then return end
      end
      if #page < n then break end
    end
    lo = score(base + BAND)
  end
end

local ok, err = pcall(function()
  local at = 9
  for _ = 1, tonumber(ARGV[8]) do
    local remaining = limit - #claimed
    if remaining <= 0 then return end
    local window = fixed_window
    if window == 0 then window = math.min(4 * remaining, 400) end
    claim_queue(ARGV[at], remaining, window)
    at = at + 1
  end
end)
-- The execution claims, as claim_executions takes them: written only where
-- none exists, with a 24-hour expiry, and in the claim-time index.
local leases = {}
local lease_at = 9 + tonumber(ARGV[8])
if ARGV[lease_at] then
  local owner, at = ARGV[lease_at], ARGV[lease_at + 1]
  for i, id in ipairs(claimed_ids) do
    local value = owner .. ':' .. at .. '.' .. ARGV[lease_at + 1 + i]
    if redis.call('SET', K.CLAIM .. id, value, 'NX', 'PX', 86400000) then
      redis.call('ZADD', K.CLAIM_TIMES, at, id)
      leases[i] = 1
    else
      leases[i] = 0
    end
  end
end
flush_archived()
return {ok and '' or tostring(err), claimed, claimed_ids, set_aside, leases}
