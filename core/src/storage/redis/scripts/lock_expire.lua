-- Deletes the lock when its expires_at is at or before ARGV[1]; tested here
-- again, so a lock extended since it was found is kept (its entry in the
-- index moves to the new expiry). An entry whose lock is gone (the server
-- expired it) or has no readable expires_at leaves the index.
-- KEYS[1] the lock hash, KEYS[2] the expiry index of the locks.
-- ARGV[1] now, ARGV[2] the bare lock name.
local exp = redis.call('HGET', KEYS[1], 'expires_at')
local at = exp and tonumber(exp)
if at and at > tonumber(ARGV[1]) then
  redis.call('ZADD', KEYS[2], exp, ARGV[2])
  return 0
end
redis.call('ZREM', KEYS[2], ARGV[2])
if at then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
