-- The enqueue's hot path: one new Pending job that needs no writes beyond
-- its document and the five indexes every job enters (no expiry, debounce
-- index, unique key, subscription backlog or dependencies), as store_job
-- would write it, without that script's setup. A write the server refuses (a
-- key of another type) takes back the writes before it and answers
-- {"wrong_type", key, the type it holds} (or {"write_failed", key, error});
-- the document is written last.
--
-- ARGV[1] the Pending status set, ARGV[2] the all-jobs index, then the job
-- as store_job lays it out: 1, id, queue score, id, all-jobs score, id,
-- document key, JSON, 1, 1, pending index, queue set, task set, 0.
-- Answers 1, or {"bad_arguments", 3} for any other layout.
if #ARGV ~= 16 or ARGV[3] ~= '1' or ARGV[11] ~= '1' or ARGV[12] ~= '1' or ARGV[16] ~= '0' then
  return {'bad_arguments', 3}
end
local id = ARGV[4]
-- Verb, key and score (false for a set) of each index write.
local steps = {'SADD', ARGV[1], false, 'ZADD', ARGV[2], ARGV[7], 'ZADD', ARGV[13], ARGV[5], 'SADD', ARGV[14], false,
               'SADD', ARGV[15], false}
for k = 1, #steps, 3 do
  local key, score = steps[k + 1], steps[k + 2]
  local r
  if score then r = redis.pcall('ZADD', key, score, id) else r = redis.pcall('SADD', key, id) end
  if type(r) == 'table' and r.err then
    for j = k - 3, 1, -3 do redis.call(steps[j + 2] and 'ZREM' or 'SREM', steps[j + 1], id) end
    local held = redis.call('TYPE', key)['ok']
    if held ~= 'none' and held ~= (score and 'zset' or 'set') then return {'wrong_type', key, held} end
    return {'write_failed', key, r.err}
  end
end
redis.call('SET', ARGV[9], ARGV[10])
return 1
