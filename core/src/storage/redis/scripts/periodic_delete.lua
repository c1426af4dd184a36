-- Follows key_types: deletes one periodic schedule, its document and its
-- name in the due set, unless a key holds another type than the store
-- writes there (the answer is then foreign_type's refusal, nothing
-- deleted). KEYS[1] the document, KEYS[2] the due set; ARGV[1] the name.
-- Answers 1 when there was a document, 0 when not.
local foreign = foreign_type(KEYS[1], 'string') or foreign_type(KEYS[2], 'zset')
if foreign then return foreign end
local deleted = redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return deleted
