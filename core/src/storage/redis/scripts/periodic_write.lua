-- Follows key_types: writes one periodic schedule, its document and its
-- name in the due set (put in when it is enabled, taken out when not).
-- KEYS[1] the document, KEYS[2] the due set.
-- ARGV[1] the new document, ARGV[2] "1" to put the name into the due set
-- with score ARGV[3], anything else to take it out; ARGV[4] the name;
-- ARGV[5], when given, the document as read: nothing is written unless the
-- key still holds exactly that (a compare-and-set).
-- Nothing is written either while a key holds another type than the one
-- written there: the answer is then foreign_type's refusal. Otherwise 1
-- when written, 0 when the document was not the one read.
local foreign = foreign_type(KEYS[1], 'string') or foreign_type(KEYS[2], 'zset')
if foreign then return foreign end
if ARGV[5] and redis.call('GET', KEYS[1]) ~= ARGV[5] then
  return 0
end
redis.call('SET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  redis.call('ZADD', KEYS[2], ARGV[3], ARGV[4])
else
  redis.call('ZREM', KEYS[2], ARGV[4])
end
return 1
