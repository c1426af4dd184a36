-- Stores a workflow definition unless its name and version are taken: the
-- look-up and the insert are one step, so two first submissions of one
-- definition end with a single stored definition, and two different graphs
-- can never share a name and version.
-- KEYS[1]: the new definition's hash; KEYS[2]: the name's version index
-- ARGV[1]: the id; ARGV[2]: the version; ARGV[3]: the key prefix of the
--          definition hashes (a stored id is appended to it)
-- ARGV[4..]: field, value, field, value, ... of the new hash
-- Returns {1, id} when stored now; {0, stored id} when a definition with this
-- name and version is stored already; {2, id} when the id is taken by another.
local ids = redis.call('ZRANGEBYSCORE', KEYS[2], ARGV[2], ARGV[2])
for _, id in ipairs(ids) do
  if redis.call('EXISTS', ARGV[3] .. id) == 1 then
    return {0, id}
  end
end
if redis.call('EXISTS', KEYS[1]) == 1 then
  return {2, ARGV[1]}
end
redis.call('HSET', KEYS[1], unpack(ARGV, 4))
redis.call('ZADD', KEYS[2], ARGV[2], ARGV[1])
return {1, ARGV[1]}
