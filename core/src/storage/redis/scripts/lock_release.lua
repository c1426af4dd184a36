-- Deletes the lock while ARGV[1] holds it.
-- KEYS[1] the lock hash, KEYS[2] the expiry index of the locks.
-- ARGV[1] owner, ARGV[2] the bare lock name.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then
  return 0
end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[2])
return 1
