-- Replaces a schedule document only while it is still the one read, and
-- moves its due entry with it.
-- KEYS[1] the schedule document, KEYS[2] the due set.
-- ARGV[1] the document read, ARGV[2] the new document, ARGV[3] "1" to put
-- the name into the due set with score ARGV[4], anything else to take it
-- out; ARGV[5] the schedule name.
if redis.call('GET', KEYS[1]) ~= ARGV[1] then
  return 0
end
redis.call('SET', KEYS[1], ARGV[2])
if ARGV[3] == '1' then
  redis.call('ZADD', KEYS[2], ARGV[4], ARGV[5])
else
  redis.call('ZREM', KEYS[2], ARGV[5])
end
return 1
