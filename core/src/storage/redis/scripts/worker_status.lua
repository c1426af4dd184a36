-- Sets a registered worker's status; a worker without a hash is left alone,
-- so no half record is created for one that was reaped.
-- KEYS[1] the worker hash. ARGV[1] the status.
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
redis.call('HSET', KEYS[1], 'status', ARGV[1])
return 1
