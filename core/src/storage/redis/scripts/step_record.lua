-- Follows the claim check, its restore and step_common: records a run step.
-- KEYS[4] the step hash. ARGV[7] position, [8] step key, [9] StepDoc JSON,
-- [10] result bytes, [11] step-count limit, [12] total-bytes limit, [13]
-- kind, [14] the row time, [4] now.
-- Answers {"ok"}, {"already"} (the identical document is stored there), or a
-- refusal: {"diverged", kind, key}, {"diverged_result", kind, key},
-- {"key_taken", position}, {"gap", n}, {"too_many", n}, {"too_big", total}.
local steps, pos = KEYS[4], ARGV[7]
local row = redis.call('HGET', steps, pos)
if row then
  if row_document(row) == ARGV[9] then return {'already'} end
  local kind, key = row_step(row)
  if key ~= ARGV[8] or kind ~= ARGV[13] then return {'diverged', kind, key} end
  return {'diverged_result', kind, key}
end
local refused = sequence_refusal(steps, pos, ARGV[8], ARGV[11])
if refused then return refused end
local grown = (tonumber(redis.call('HGET', steps, '__total') or '0') or 0) + tonumber(ARGV[10])
if grown > tonumber(ARGV[12]) then return {'too_big', string.format('%d', grown)} end

redis.call('HSET', steps, pos, ARGV[14] .. '\n' .. ARGV[9])
redis.call('HSET', steps, 'k:' .. ARGV[8], pos)
redis.call('HSET', steps, '__total', string.format('%d', grown))
redis.call('HSETNX', steps, '__ns', job_ns)
touch_expiry(steps, ARGV[4])
return {'ok'}
