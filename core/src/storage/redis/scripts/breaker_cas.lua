-- Writes a breaker document only over the state it was computed from.
-- KEYS[1] the breaker document, KEYS[2] the set of task names.
-- ARGV[1] "1" when a document was read ("0": none must exist), ARGV[2] the
-- document read, ARGV[3] the new document, ARGV[4] the task name.
local cur = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if cur ~= ARGV[2] then
    return 0
  end
elseif cur then
  return 0
end
redis.call('SET', KEYS[1], ARGV[3])
redis.call('SADD', KEYS[2], ARGV[4])
return 1
