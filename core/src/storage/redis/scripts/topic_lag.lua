-- How many entries of a topic stream lie after a cursor, and the created_at
-- field of the first of them. The count pages from both ends of the cursor at
-- once and stops at the first end reached, so its cost follows the shorter
-- side; past ARGV[4] entries on both sides the figure is the stream length
-- less the entries counted before the cursor (an upper bound).
-- KEYS[1] the topic stream.
-- ARGV[1] the range start after the cursor ("-" without a cursor, else "("
-- and the cursor as a full id), ARGV[2] the cursor as a full id ("" without
-- one), ARGV[3] page size, ARGV[4] the cap.
-- Reply: {lag, created_at text or false}.
local first = redis.call('XRANGE', KEYS[1], ARGV[1], '+', 'COUNT', 1)
if #first == 0 then
  return {0, false}
end
local created = false
local fields = first[1][2]
for i = 1, #fields, 2 do
  if fields[i] == 'created_at' then
    created = fields[i + 1]
  end
end
if ARGV[2] == '' then
  return {redis.call('XLEN', KEYS[1]), created}
end
-- No id follows the largest one; "(" with it is no range start.
local LAST = '18446744073709551615-18446744073709551615'
local page = tonumber(ARGV[3])
local cap = tonumber(ARGV[4])
local after_start, before_start = ARGV[1], '-'
local after, before = 0, 0
while true do
  local a = redis.call('XRANGE', KEYS[1], after_start, '+', 'COUNT', page)
  after = after + #a
  if #a < page or a[#a][1] == LAST then
    return {after, created}
  end
  after_start = '(' .. a[#a][1]
  local b = redis.call('XRANGE', KEYS[1], before_start, ARGV[2], 'COUNT', page)
  before = before + #b
  if #b < page or b[#b][1] == ARGV[2] or (after >= cap and before >= cap) then
    return {redis.call('XLEN', KEYS[1]) - before, created}
  end
  before_start = '(' .. b[#b][1]
end
