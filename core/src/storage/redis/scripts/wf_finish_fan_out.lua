-- Finishes a fan-out parent at most once: the status test and the write are
-- one step, so of several concurrent callers exactly one gets 1.
-- KEYS[1]: the parent's node hash; KEYS[2]: its run hash
-- ARGV[1]: "1" when the caller has a namespace, else "0"; ARGV[2]: that namespace
-- ARGV[3]: "1" when the children succeeded; ARGV[4]: completed_at; ARGV[5]: the error
-- Returns 1 when this call finished the node; 0 when it was final already,
-- is missing (no hash is created) or its run is out of sight.
if ARGV[1] == '1' and redis.call('HGET', KEYS[2], 'namespace') ~= ARGV[2] then
  return 0
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
local status = redis.call('HGET', KEYS[1], 'status')
if status == 'completed' or status == 'failed' or status == 'skipped' or status == 'cache_hit' then
  return 0
end
if ARGV[3] == '1' then
  redis.call('HSET', KEYS[1], 'status', 'completed', 'completed_at', ARGV[4])
  redis.call('HDEL', KEYS[1], 'error')
else
  redis.call('HSET', KEYS[1], 'status', 'failed', 'error', ARGV[5])
end
return 1
