-- Takes the execution claims of several jobs for one owner: a claim is
-- written only where none exists (it is never overwritten), with a 24-hour
-- expiry, and joins the claim-time index.
-- ARGV[1] key prefix, ARGV[2] owner, ARGV[3] now (ms), then pairs of job id
-- and epoch. Answers 1 (claimed) or 0 per job, in order.
local prefix, owner, now = ARGV[1], ARGV[2], ARGV[3]
local by_time = prefix .. 'exec_claims:by_time'
local out = {}
for i = 4, #ARGV, 2 do
  local id = ARGV[i]
  local value = owner .. ':' .. now .. '.' .. ARGV[i + 1]
  if redis.call('SET', prefix .. 'exec_claim:' .. id, value, 'NX', 'PX', 86400000) then
    redis.call('ZADD', by_time, now, id)
    out[#out + 1] = 1
  else
    out[#out + 1] = 0
  end
end
return out
