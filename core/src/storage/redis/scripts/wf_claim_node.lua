-- Claims a workflow node for the one caller that starts it: writes the given
-- fields only while the guard field is absent. The test and the write are one
-- step, so of several concurrent callers exactly one gets 1.
-- KEYS[1]: the node hash; KEYS[2]: its run hash
-- ARGV[1]: "1" when the caller has a namespace, else "0"; ARGV[2]: that namespace
-- ARGV[3]: the guard field; ARGV[4..]: field, value, field, value, ...
-- Returns 1 when this call wrote; 0 when the guard field is set, the node is
-- missing (no hash is created) or its run is out of sight.
if ARGV[1] == '1' and redis.call('HGET', KEYS[2], 'namespace') ~= ARGV[2] then
  return 0
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
if redis.call('HEXISTS', KEYS[1], ARGV[3]) == 1 then
  return 0
end
redis.call('HSET', KEYS[1], unpack(ARGV, 4))
return 1
