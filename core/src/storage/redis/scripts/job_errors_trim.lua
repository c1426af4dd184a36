-- Drops from one job's error list the records that failed before a cutoff, in
-- one step, so a record appended meanwhile is never lost; then files the job
-- in the error index under its oldest remaining record (or takes it out).
-- KEYS[1] the list, KEYS[2] the index (job id by oldest failed_at);
-- ARGV[1] the cutoff (ms), ARGV[2] the job id.
-- A record that does not parse is dropped and not counted.
-- Answers the number of records dropped for their age.
local items = redis.call('LRANGE', KEYS[1], 0, -1)
local cutoff = tonumber(ARGV[1])
local kept, removed, oldest = {}, 0, nil
for _, text in ipairs(items) do
  local ok, rec = pcall(cjson.decode, text)
  local at = nil
  if ok and type(rec) == 'table' then at = tonumber(rec.failed_at) end
  if at ~= nil then
    if at < cutoff then
      removed = removed + 1
    else
      kept[#kept + 1] = text
      if oldest == nil or at < oldest then oldest = at end
    end
  end
end
if #kept < #items then
  redis.call('DEL', KEYS[1])
  for i = 1, #kept, 1000 do
    redis.call('RPUSH', KEYS[1], unpack(kept, i, math.min(i + 999, #kept)))
  end
end
if oldest == nil then
  redis.call('ZREM', KEYS[2], ARGV[2])
else
  redis.call('ZADD', KEYS[2], string.format('%.17g', oldest), ARGV[2])
end
return removed
