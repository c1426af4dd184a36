-- Helpers of the durable-step scripts. A step row is "<ms>\n<StepDoc JSON>";
-- the hash expires RETENTION ms after the later of now and the latest sleep
-- deadline, the expiry capped where milliseconds stay exact integers.
local RETENTION = 604800000
local LAST_EXACT_MS = 9007199254740991

local function row_document(row)
  local nl = string.find(row, '\n', 1, true)
  if nl then return string.sub(row, nl + 1) end
  return row
end

-- The stored kind and key of a row's document ("" for what cannot be read).
local function row_step(row)
  local ok, sd = pcall(cjson.decode, row_document(row))
  if not ok or type(sd) ~= 'table' then return '', '', nil end
  local kind = type(sd.kind) == 'string' and sd.kind or ''
  local key = type(sd.step_key) == 'string' and sd.step_key or ''
  return kind, key, sd
end

-- The checks of a new step at `pos` with key `key`: an unused key, no gap,
-- the step count. Answers the refusal, or nil.
local function sequence_refusal(steps, pos, key, max_count)
  local taken = redis.call('HGET', steps, 'k:' .. key)
  if taken then return {'key_taken', taken} end
  local n = tonumber(pos)
  if n > 0 and redis.call('HEXISTS', steps, string.format('%d', n - 1)) == 0 then
    return {'gap', string.format('%d', n)}
  end
  if n + 1 > tonumber(max_count) then return {'too_many', string.format('%d', n + 1)} end
  return nil
end

local function touch_expiry(steps, now)
  local wake = tonumber(redis.call('HGET', steps, '__wake') or '0') or 0
  local at = math.max(tonumber(now), wake) + RETENTION
  if at > LAST_EXACT_MS then at = LAST_EXACT_MS end
  redis.call('PEXPIREAT', steps, string.format('%d', at))
end
