-- One retention step over a topic stream: deletes at most a budget of
-- entries, and with them their fields in the delivery hashes of the topic's
-- log subscriptions, so those hashes never keep states of entries gone.
-- KEYS[1] the topic stream, KEYS[2] the topic's idempotency hash (key ->
-- id of the message appended under it), KEYS[3..n] the delivery hashes.
-- ARGV[1] the step: "upto" (entries at or below the id ARGV[3]), "expired"
-- (entries whose expires_at is at or before ARGV[3], among the first ARGV[2]
-- entries) or "acked" (entries acknowledged in every delivery hash, among the
-- first ARGV[2] entries); ARGV[2] the budget.
-- Reply: the number of entries deleted.

-- int64 and at_or_before come from int_texts.lua, prepended.

local function field(fields, name)
  for i = 1, #fields, 2 do
    if fields[i] == name then
      return fields[i + 1]
    end
  end
  return nil
end

-- Deletes the entries (each {id, fields}) and every state kept for them.
local function forget(entries)
  local n = 0
  for i = 1, #entries, 500 do
    local chunk = {}
    local fields = {}
    local idem = {}
    for j = i, math.min(i + 499, #entries) do
      local id = entries[j][1]
      chunk[#chunk + 1] = id
      fields[#fields + 1] = id
      fields[#fields + 1] = 'n:' .. id
      local key = field(entries[j][2], 'idempotency_key')
      if key and redis.call('HGET', KEYS[2], key) == id then
        idem[#idem + 1] = key
      end
    end
    n = n + redis.call('XDEL', KEYS[1], unpack(chunk))
    for k = 3, #KEYS do
      redis.call('HDEL', KEYS[k], unpack(fields))
    end
    if #idem > 0 then
      redis.call('HDEL', KEYS[2], unpack(idem))
    end
  end
  return n
end

local step = ARGV[1]
local budget = tonumber(ARGV[2])
if budget < 1 then
  return 0
end
local doomed = {}
if step == 'upto' then
  for _, e in ipairs(redis.call('XRANGE', KEYS[1], '-', ARGV[3], 'COUNT', budget)) do
    doomed[#doomed + 1] = e
  end
elseif step == 'expired' then
  local now = ARGV[3]
  for _, e in ipairs(redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', budget)) do
    local at = field(e[2], 'expires_at')
    if at and int64(at) ~= nil and at_or_before(at, now) then
      doomed[#doomed + 1] = e
    end
  end
elseif step == 'acked' then
  if #KEYS < 3 then
    return 0
  end
  for _, e in ipairs(redis.call('XRANGE', KEYS[1], '-', '+', 'COUNT', budget)) do
    local all = true
    for k = 3, #KEYS do
      if redis.call('HGET', KEYS[k], e[1]) ~= 'acked' then
        all = false
        break
      end
    end
    if all then
      doomed[#doomed + 1] = e
    end
  end
else
  return redis.error_reply('unknown purge step ' .. tostring(step))
end
if #doomed == 0 then
  return 0
end
return forget(doomed)
