-- Moves a run to a state: the state, the error (written, or removed when none
-- is given) and the run's member in the per-state indexes, in one step. A run
-- that does not exist, or that the caller may not see, is left alone.
-- KEYS[1]: the run hash; KEYS[2]: the index of the new state
-- ARGV[1]: "1" when the caller has a namespace, else "0"; ARGV[2]: that namespace
-- ARGV[3]: the new state's name; ARGV[4]: the run id
-- ARGV[5]: the key prefix of the state indexes (the old one is that prefix and
--          the stored state text)
-- ARGV[6]: "1" when an error is given; ARGV[7]: the error
-- Returns 1 when written, 0 when left alone.
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
if ARGV[1] == '1' and redis.call('HGET', KEYS[1], 'namespace') ~= ARGV[2] then
  return 0
end
local old = redis.call('HGET', KEYS[1], 'state')
local created = redis.call('HGET', KEYS[1], 'created_at')
-- Checked before anything is written: a script stopped by an error keeps the
-- writes it made before.
if created and not string.match(created, '^[+-]?%d+$') then
  return redis.error_reply('invalid created_at of workflow run ' .. ARGV[4] .. ': ' .. created)
end
redis.call('HSET', KEYS[1], 'state', ARGV[3])
if ARGV[6] == '1' then
  redis.call('HSET', KEYS[1], 'error', ARGV[7])
else
  redis.call('HDEL', KEYS[1], 'error')
end
if old and created and old ~= ARGV[3] then
  redis.call('ZREM', ARGV[5] .. old, ARGV[4])
  redis.call('ZADD', KEYS[2], created, ARGV[4])
end
return 1
