-- Deletes the lock when its expires_at is at or before ARGV[1]; tested here
-- again, so a lock extended since it was found is kept. KEYS[1] the lock hash.
local exp = redis.call('HGET', KEYS[1], 'expires_at')
if exp and tonumber(exp) and tonumber(exp) <= tonumber(ARGV[1]) then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
