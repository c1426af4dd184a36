-- Follows step_claim_check: a claim that went missing (purged or expired)
-- while the attempt still holds the job is written again for the attempt.
-- KEYS[3] the claims-by-time index; ARGV[1] job id, ARGV[4] now.
if not claim then
  local value = ARGV[2] .. ':' .. ARGV[4]
  if ARGV[EPOCH] ~= '' then value = value .. '.' .. ARGV[EPOCH] end
  redis.call('SET', KEYS[2], value, 'PX', 86400000)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
end
