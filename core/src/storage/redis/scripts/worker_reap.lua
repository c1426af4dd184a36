-- Removes a worker whose heartbeat is absent or older than the cut-off. The
-- heartbeat is read again here, so a worker that beat since the reaper
-- looked is kept. KEYS[1] the worker hash, KEYS[2] the registry set.
-- ARGV[1] the cut-off, ARGV[2] worker id.
local hb = tonumber(redis.call('HGET', KEYS[1], 'last_heartbeat'))
if hb and hb >= tonumber(ARGV[1]) then
  return 0
end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], ARGV[2])
return 1
