-- Writes fields of a workflow hash that exists and whose run the caller may
-- see; never creates a hash, so an unknown id cannot leave a half-built record.
-- KEYS[1]: the hash to write (a node, or a run)
-- KEYS[2]: the run hash whose namespace decides visibility
-- ARGV[1]: "1" when the caller has a namespace, else "0"; ARGV[2]: that namespace
-- ARGV[3..]: field, value, field, value, ...
-- Returns 1 when written, 0 when the hash is missing or the run out of sight.
if ARGV[1] == '1' and redis.call('HGET', KEYS[2], 'namespace') ~= ARGV[2] then
  return 0
end
if redis.call('EXISTS', KEYS[1]) == 0 then
  return 0
end
redis.call('HSET', KEYS[1], unpack(ARGV, 3))
return 1
