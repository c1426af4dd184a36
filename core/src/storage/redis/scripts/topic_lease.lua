-- Leases up to a limit of the stream entries of a log subscription that it
-- has neither acknowledged nor holds under a live lease, oldest first. Each
-- leased entry gets the lease deadline and its lease number counted up; the
-- whole walk is one unit, so two consumers never hold one entry at once.
-- KEYS[1] the subscription document, KEYS[2] the topic stream, KEYS[3] the
-- delivery hash: per entry id its state (a deadline in ms, "0" once
-- released, "acked"), "n:<id>" its lease number, and "__floor", the id up to
-- which every entry is acknowledged (where the walk starts).
-- ARGV[1] limit, ARGV[2] now, ARGV[3] the lease deadline, ARGV[4] page size.
-- Reply: {"none"} (no such log subscription), {"bad", document} (a document
-- that does not parse), or {"ok", {id, {field, value, ...}, lease}, ...}.

-- int64 and greater come from int_texts.lua, prepended.

local doc = redis.call('GET', KEYS[1])
if not doc then
  return {'none'}
end
local ok, sub = pcall(cjson.decode, doc)
if not ok or type(sub) ~= 'table' then
  return {'bad', doc}
end
if sub.mode ~= 'log' then
  return {'none'}
end

local limit = tonumber(ARGV[1])
local now = ARGV[2]
local deadline = ARGV[3]
local page = tonumber(ARGV[4])
-- No id follows the largest one; "(" with it is no range start.
local LAST = '18446744073709551615-18446744073709551615'
local floor = redis.call('HGET', KEYS[3], '__floor')
if floor == LAST then
  return {'ok'}
end
local start = floor and ('(' .. floor) or '-'
local out = {'ok'}
local leased = 0
local prefix_acked = true
local new_floor = nil
while leased < limit do
  local entries = redis.call('XRANGE', KEYS[2], start, '+', 'COUNT', page)
  for _, e in ipairs(entries) do
    if leased >= limit then
      break
    end
    local id = e[1]
    local state = redis.call('HGET', KEYS[3], id)
    if state == 'acked' then
      if prefix_acked then
        new_floor = id
      end
    else
      prefix_acked = false
      local live = state and int64(state) ~= nil and greater(state, now)
      if not live then
        redis.call('HSET', KEYS[3], id, deadline)
        local lease = redis.call('HINCRBY', KEYS[3], 'n:' .. id, 1)
        leased = leased + 1
        out[#out + 1] = {id, e[2], lease}
      end
    end
  end
  if #entries < page or entries[#entries][1] == LAST then
    break
  end
  start = '(' .. entries[#entries][1]
end
if new_floor then
  redis.call('HSET', KEYS[3], '__floor', new_floor)
end
return out
