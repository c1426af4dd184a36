-- One step of the fill of archived:created:<code> (after job_lib) with the
-- archived jobs it is missing: those archived before the listings walked it,
-- or by a process of that time still writing to the store. While the indexes
-- hold as many jobs as archived:all, there is nothing to do. Otherwise each
-- step puts the next ZSCAN page of archived:all in the index of each job's
-- status; the ZSCAN cursor is kept between steps, by whichever client makes
-- the next one.
-- ARGV[1] key prefix, ARGV[2] ids per step. Answers 1 once done, else 0.
local cursor_key = K.ARCHIVED_CREATED .. 'cursor'
local cursor = redis.call('GET', cursor_key)
if not cursor then
  local indexed = 0
  for code = 2, 5 do indexed = indexed + redis.call('ZCARD', K.ARCHIVED_CREATED .. code) end
  if indexed >= redis.call('ZCARD', K.ARCHIVED_ALL) then return 1 end
end
local r = redis.call('ZSCAN', K.ARCHIVED_ALL, cursor or '0', 'COUNT', ARGV[2])
local items = r[2]
for i = 1, #items, 2 do
  local id = items[i]
  local doc = redis.call('GET', K.ARCHIVED .. id)
  -- A document that does not read is passed over: the listings fail on it
  -- by themselves when they reach it.
  local ok, code, created = pcall(function() return CODE[text(doc or '', 'status')], num(doc, 'created_at') end)
  if ok and code and created then redis.call('ZADD', K.ARCHIVED_CREATED .. code, score(-created), id) end
end
if r[1] == '0' then
  redis.call('DEL', cursor_key)
  return 1
end
redis.call('SET', cursor_key, r[1])
return 0
