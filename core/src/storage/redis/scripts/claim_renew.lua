-- Hands an execution claim to a new owner with a new epoch, only while the
-- expected owner (the text before the claim's last ':') holds it.
-- ARGV[1] key prefix, ARGV[2] job id, ARGV[3] expected owner, ARGV[4] new
-- owner, ARGV[5] now (ms), ARGV[6] new epoch. Answers 1, or 0 (nothing
-- changed).
local claim_key = ARGV[1] .. 'exec_claim:' .. ARGV[2]
local claim = redis.call('GET', claim_key)
if not claim then return 0 end
if (string.match(claim, '^(.*):') or claim) ~= ARGV[3] then return 0 end
redis.call('SET', claim_key, ARGV[4] .. ':' .. ARGV[5] .. '.' .. ARGV[6], 'PX', 86400000)
redis.call('ZADD', ARGV[1] .. 'exec_claims:by_time', ARGV[5], ARGV[2])
return 1
