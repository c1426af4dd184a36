-- One step of the one-time fill of archived:created:<code> (after job_lib)
-- for the jobs archived before the listings walked it: the next ZSCAN page
-- of archived:all, each job put in the index of its status. The ZSCAN cursor
-- is kept between steps; the last step leaves the mark that the fill is done.
-- ARGV[1] key prefix, ARGV[2] ids per step. Answers 1 once done, else 0.
local done_key, cursor_key = K_ARCHIVED_CREATED .. 'filled', K_ARCHIVED_CREATED .. 'cursor'
if redis.call('EXISTS', done_key) == 1 then return 1 end
local cursor = redis.call('GET', cursor_key)
if not cursor then
  -- Nothing to fill when every archived job is in the index of its status
  -- already (a store written since they exist).
  local indexed = 0
  for code = 2, 5 do indexed = indexed + redis.call('ZCARD', K_ARCHIVED_CREATED .. code) end
  if indexed == redis.call('ZCARD', K_ARCHIVED_ALL) then
    redis.call('SET', done_key, '1')
    return 1
  end
end
local r = redis.call('ZSCAN', K_ARCHIVED_ALL, cursor or '0', 'COUNT', ARGV[2])
local items = r[2]
for i = 1, #items, 2 do
  local id = items[i]
  local doc = redis.call('GET', K_ARCHIVED .. id)
  -- A document that does not read is passed over: the listings fail on it
  -- by themselves when they reach it.
  local ok, code, created = pcall(function() return CODE[text(doc or '', 'status')], num(doc, 'created_at') end)
  if ok and code and created then redis.call('ZADD', K_ARCHIVED_CREATED .. code, score(-created), id) end
end
if r[1] ~= '0' then
  redis.call('SET', cursor_key, r[1])
  return 0
end
redis.call('SET', done_key, '1')
redis.call('DEL', cursor_key)
return 1
