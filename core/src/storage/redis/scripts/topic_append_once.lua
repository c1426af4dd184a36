-- Appends one message to a topic stream unless the topic already holds the
-- message appended under the same idempotency key, as one unit.
-- KEYS[1] the topic stream, KEYS[2] the topic's idempotency hash (key -> id).
-- ARGV[1] the idempotency key, ARGV[2..] the entry's fields and values (the
-- key itself among them, so the purge can forget it with the entry).
-- Reply: {1, entry} when appended, {0, entry} for the message already held;
-- an entry is {id, {field, value, ...}}.
local held = redis.call('HGET', KEYS[2], ARGV[1])
if held then
  local found = redis.call('XRANGE', KEYS[1], held, held)
  if #found > 0 then
    return {0, found[1]}
  end
end
local fields = {}
for i = 2, #ARGV do
  fields[#fields + 1] = ARGV[i]
end
local id = redis.call('XADD', KEYS[1], '*', unpack(fields))
redis.call('HSET', KEYS[2], ARGV[1], id)
return {1, {id, fields}}
