-- A heartbeat of a registered worker: moves last_heartbeat, stores the
-- resource health and puts the id back into the registry set, whatever
-- removed it from there. A worker whose hash is gone (reaped or never
-- registered) gets 0 and nothing is written, so no half record appears.
-- KEYS[1] the worker hash, KEYS[2] the registry set.
-- ARGV[1] now, ARGV[2] resource health ("" for none), ARGV[3] worker id.
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[1], 'resource_health', ARGV[2])
redis.call('SADD', KEYS[2], ARGV[3])
return 1
