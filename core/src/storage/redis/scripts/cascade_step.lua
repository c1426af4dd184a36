-- One step of a cascade (after job_lib), by its caller or by the workers'
-- maintenance. ARGV[2] the cascade's id, or "" for the first one whose lease
-- ran out before ARGV[3] (ms); ARGV[4] the time (ms) until which the caller
-- holds it now; ARGV[5] the step's budget.
-- Answers {the cascade's id ("" when none was due), the jobs the step
-- cancelled, 1 when the cascade is done (or was already), {id, problem, ...}
-- of the dependents it passed over}.
local c = ARGV[2]
if c == '' then
  local due = redis.call('ZRANGEBYSCORE', K.CASCADES, '-inf', '(' .. ARGV[3], 'LIMIT', 0, 1)
  if #due == 0 then return {'', 0, 1, {}} end
  c = due[1]
elseif not redis.call('ZSCORE', K.CASCADES, c) then
  return {c, 0, 1, {}}
end
redis.call('ZADD', K.CASCADES, 'XX', 'GT', ARGV[4], c)
local problems = {}
local cancelled, done = cascade_step(c, tonumber(ARGV[5]), problems)
flush_archived()
return {c, cancelled, done and 1 or 0, problems}
