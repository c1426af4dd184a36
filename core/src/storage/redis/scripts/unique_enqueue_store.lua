-- Follows unique_check: stores a new Pending job that holds a unique key,
-- unless an active job took the key first (its document is answered then and
-- nothing is written).
--
-- KEYS: [1] unique key, [2] job document, [3] Pending status set, [4] queue
-- pending index, [5] by-queue set, [6] by-task set, [7] all-jobs index; then
-- the subscription backlog index when the job has one, then the debounce
-- index when the job has one.
-- ARGV: [1] id, [2] JSON, [3] queue score, [4] created_at, [5] number of
-- dependencies, [6] job key prefix, [7] "Pending", [8] "Running", [9] the
-- KEYS position of the debounce index or 0, [10] the expiry index; then per
-- dependency the depends-on key, the dependency id and the dependents key.
-- Answers nil when stored, else the holder's document.
local held = unique_holder(KEYS[1], ARGV[6], ARGV[7], ARGV[8])
if held then return held end

local id, created = ARGV[1], ARGV[4]
local negated = string.sub(created, 1, 1) == '-' and string.sub(created, 2) or ('-' .. created)
redis.call('SET', KEYS[2], ARGV[2])
redis.call('SADD', KEYS[3], id)
redis.call('ZADD', KEYS[4], ARGV[3], id)
redis.call('SADD', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
redis.call('ZADD', KEYS[7], negated, id)
redis.call('SET', KEYS[1], id)
if KEYS[8] then redis.call('ZADD', KEYS[8], created, id) end
local slot = tonumber(ARGV[9])
if slot > 0 then redis.call('ZADD', KEYS[slot], created, id) end
local expires = string.match(ARGV[2], '"expires_at":(%-?%d+)')
if expires then redis.call('ZADD', ARGV[10], expires, id) end
local d = 11
for _ = 1, tonumber(ARGV[5]) do
  redis.call('SADD', ARGV[d], ARGV[d + 1])
  redis.call('SADD', ARGV[d + 2], id)
  d = d + 3
end
return false
