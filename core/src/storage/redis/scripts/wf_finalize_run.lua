-- Closes a live run: state, error and completed_at in one step, only while
-- the run is pending, running or paused, so that a run that has already
-- ended (cancelled, compensating, completed, failed, ...) keeps how it ended.
-- A run that does not exist, or that the caller may not see, is left alone.
-- KEYS[1]: the run hash; KEYS[2]: the index of the new state
-- ARGV[1]: "1" when the caller has a namespace, else "0"; ARGV[2]: that namespace
-- ARGV[3]: the new state's name; ARGV[4]: the run id
-- ARGV[5]: the key prefix of the state indexes
-- ARGV[6]: "1" when an error is given; ARGV[7]: the error
-- ARGV[8]: completed_at
-- Returns 1 when this call closed the run, 0 when it was left alone.
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
if ARGV[1] == '1' and redis.call('HGET', KEYS[1], 'namespace') ~= ARGV[2] then
  return 0
end
local old = redis.call('HGET', KEYS[1], 'state')
if old ~= 'pending' and old ~= 'running' and old ~= 'paused' then
  return 0
end
local created = redis.call('HGET', KEYS[1], 'created_at')
if created and not string.match(created, '^[+-]?%d+$') then
  return redis.error_reply('invalid created_at of workflow run ' .. ARGV[4] .. ': ' .. created)
end
redis.call('HSET', KEYS[1], 'state', ARGV[3], 'completed_at', ARGV[8])
if ARGV[6] == '1' then
  redis.call('HSET', KEYS[1], 'error', ARGV[7])
else
  redis.call('HDEL', KEYS[1], 'error')
end
if created and old ~= ARGV[3] then
  redis.call('ZREM', ARGV[5] .. old, ARGV[4])
  redis.call('ZADD', KEYS[2], created, ARGV[4])
end
return 1
