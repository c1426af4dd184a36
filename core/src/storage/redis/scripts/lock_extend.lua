-- Moves the lock's lifetime while ARGV[1] holds it.
-- KEYS[1] the lock hash. ARGV[1] owner, ARGV[2] the new expires_at.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then
  return 0
end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
redis.call('PEXPIREAT', KEYS[1], ARGV[2])
return 1
