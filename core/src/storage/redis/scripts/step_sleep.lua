-- Follows the claim check, its restore and step_common: records a sleep step
-- and parks the job, Pending until the deadline, in one step.
-- KEYS: [4] step hash, [5] the job's status set, [6] the Pending status set,
-- [7] its queue pending index, then the optional indexes named by ARGV[17..19].
-- ARGV: [7] position, [8] step key, [9] StepDoc JSON, [10] step-count limit,
-- [11] row time, [12] "1" when the caller found this sleep stored, [13] the
-- rescheduled job document, [14] its queue score, [15] the deadline, [16]
-- created_at, [17] KEYS slot of the debounce index or 0, [18] of the
-- subscription pending index or 0, [19] of the subscription running set or 0,
-- [21] the job document as the caller read it.
-- The rescheduled document was built from the text the caller read: when the
-- stored text differs (a cancellation request or a progress change came in
-- between) the answer is {"retry"} and nothing is written, so no change is
-- lost. {"retry"} also answers a row that appeared, vanished or changed its
-- deadline since the caller read it.
if doc ~= ARGV[21] then return {'retry'} end
local steps, pos = KEYS[4], ARGV[7]
local row = redis.call('HGET', steps, pos)
if ARGV[12] == '1' then
  if not row then return {'retry'} end
  local kind, key, sd = row_step(row)
  if key ~= ARGV[8] or kind ~= 'sleep' then return {'diverged', kind, key} end
  if tonumber(sd.wake_at) ~= tonumber(ARGV[15]) then return {'retry'} end
else
  if row then return {'retry'} end
  local refused = sequence_refusal(steps, pos, ARGV[8], ARGV[10])
  if refused then return refused end
  redis.call('HSET', steps, pos, ARGV[11] .. '\n' .. ARGV[9])
  redis.call('HSET', steps, 'k:' .. ARGV[8], pos)
  redis.call('HSETNX', steps, '__ns', job_ns)
  local wake = tonumber(redis.call('HGET', steps, '__wake') or '0') or 0
  if tonumber(ARGV[15]) > wake then redis.call('HSET', steps, '__wake', ARGV[15]) end
end
touch_expiry(steps, ARGV[4])

local id = ARGV[1]
redis.call('SET', KEYS[1], ARGV[13])
redis.call('SREM', KEYS[5], id)
redis.call('SADD', KEYS[6], id)
redis.call('ZADD', KEYS[7], ARGV[14], id)
redis.call('DEL', KEYS[2])
redis.call('ZREM', KEYS[3], id)
local debounce, sub_pending, sub_running = tonumber(ARGV[17]), tonumber(ARGV[18]), tonumber(ARGV[19])
if debounce > 0 then redis.call('ZADD', KEYS[debounce], ARGV[16], id) end
if sub_pending > 0 then redis.call('ZADD', KEYS[sub_pending], ARGV[16], id) end
if sub_running > 0 then redis.call('SREM', KEYS[sub_running], id) end
return {'ok'}
