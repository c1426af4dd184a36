-- Deletes the lock while ARGV[1] holds it. KEYS[1] the lock hash.
if redis.call('HGET', KEYS[1], 'owner_id') ~= ARGV[1] then
  return 0
end
redis.call('DEL', KEYS[1])
return 1
