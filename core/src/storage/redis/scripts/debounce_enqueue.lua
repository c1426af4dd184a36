-- Follows unique_check and debounce_prelude, which found no target: stores
-- the new debounced job, unless the queue's Pending jobs (every namespace)
-- already reach the cap, when {count} is answered, or the job's unique key is
-- held by an active job, when {"key_taken"} is answered; either way nothing is
-- written. A stored job with a unique key takes the key's pointer.
--
-- KEYS: [1] debounce index, [2] job document, [3] Pending status set, [4]
-- queue pending index, [5] by-queue set, [6] by-task set, [7] all-jobs index,
-- [8] the subscription backlog index when the job has one.
-- ARGV: [1..4] as the prelude, [5] id, [6] JSON, [7] queue score, [8]
-- created_at, [9] number of dependencies, [10] max_pending or -1, [11] the
-- unique key's pointer or "", [12] "Running", [13] the expiry index; then
-- per dependency the depends-on key, the dependency id and the dependents key.
-- Answers nil when stored.
local max_pending = tonumber(ARGV[10])
if max_pending >= 0 then
  local pending = redis.call('SINTERCARD', 2, KEYS[5], KEYS[3])
  if pending + 1 > max_pending then return {pending} end
end
local unique_key = ARGV[11]
if unique_key ~= '' and unique_holder(unique_key, ARGV[1], ARGV[3], ARGV[12]) then return {'key_taken'} end

local id, created = ARGV[5], ARGV[8]
local negated = string.sub(created, 1, 1) == '-' and string.sub(created, 2) or ('-' .. created)
redis.call('SET', KEYS[2], ARGV[6])
redis.call('SADD', KEYS[3], id)
redis.call('ZADD', KEYS[4], ARGV[7], id)
redis.call('SADD', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
redis.call('ZADD', KEYS[7], negated, id)
redis.call('ZADD', KEYS[1], created, id)
if KEYS[8] then redis.call('ZADD', KEYS[8], created, id) end
if unique_key ~= '' then redis.call('SET', unique_key, id) end
local expires = string.match(ARGV[6], '"expires_at":(%-?%d+)')
if expires then redis.call('ZADD', ARGV[13], expires, id) end
local d = 14
for _ = 1, tonumber(ARGV[9]) do
  redis.call('SADD', ARGV[d], ARGV[d + 1])
  redis.call('SADD', ARGV[d + 2], id)
  d = d + 3
end
return false
