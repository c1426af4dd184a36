-- Takes the lock unless it is live: a stored expires_at above now refuses
-- everybody, the holder included (an election extends first).
-- KEYS[1] the lock hash, KEYS[2] the bare lock name, KEYS[3] the expiry index
-- of the locks (lock names by expires_at).
-- ARGV[1] owner, ARGV[2] acquired_at, ARGV[3] expires_at, ARGV[4] now.
local exp = redis.call('HGET', KEYS[1], 'expires_at')
if exp and tonumber(exp) and tonumber(exp) > tonumber(ARGV[4]) then
  return 0
end
redis.call('HSET', KEYS[1], 'lock_name', KEYS[2], 'owner_id', ARGV[1], 'acquired_at', ARGV[2], 'expires_at', ARGV[3])
redis.call('PEXPIREAT', KEYS[1], ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[3], KEYS[2])
return 1
