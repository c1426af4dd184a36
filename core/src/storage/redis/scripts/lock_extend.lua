-- Moves the lock's lifetime while ARGV[1] holds it.
-- KEYS[1] the lock hash, KEYS[2] the expiry index of the locks.
-- ARGV[1] owner, ARGV[2] the new expires_at, ARGV[3] the bare lock name.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then
  return 0
end
redis.call('HSET', KEYS[1], 'expires_at', ARGV[2])
redis.call('PEXPIREAT', KEYS[1], ARGV[2])
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[3])
return 1
