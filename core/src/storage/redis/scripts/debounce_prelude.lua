-- Follows doc_fields; the head of the debounce scripts: finds the slide target of a debounce
-- index and answers its document. Of the oldest entries (ARGV[4] of them), an
-- entry whose document is gone or no longer Pending leaves the index; one
-- with an execution claim is passed over; the first other one is the target.
-- A document that cannot be read is passed over and kept. An index of
-- another type than a sorted set answers {"wrong_type", key, its type}.
-- KEYS[1] the debounce index; ARGV[1] the job key prefix, ARGV[2] the claim
-- key prefix, ARGV[3] "Pending", ARGV[4] the number of entries examined.
do
  local ids = redis.pcall('ZRANGE', KEYS[1], 0, tonumber(ARGV[4]) - 1)
  if ids.err then return {'wrong_type', KEYS[1], redis.call('TYPE', KEYS[1])['ok']} end
  for _, id in ipairs(ids) do
    local doc = redis.call('GET', ARGV[1] .. id)
    if not doc then
      redis.call('ZREM', KEYS[1], id)
    else
      local status = doc_text(doc, 'status')
      if status ~= nil then
        if status ~= ARGV[3] then
          redis.call('ZREM', KEYS[1], id)
        elseif redis.call('EXISTS', ARGV[2] .. id) == 0 then
          return doc
        end
      end
    end
  end
end
