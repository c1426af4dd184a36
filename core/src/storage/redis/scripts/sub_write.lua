-- Writes one subscription document only over the text it was computed from,
-- together with the index changes that go with it, as one unit.
-- KEYS[1] the document; KEYS[2..n] the keys of the index changes.
-- ARGV[1] "1" when a document was read ("0": none may exist), ARGV[2] the
-- text read, ARGV[3] the new text, or "" to delete the document; then, for
-- each further key KEYS[i] (i >= 2), ARGV[2 * i] the change ("SADD", "SREM"
-- or "DEL") and ARGV[2 * i + 1] its member (ignored by "DEL").
-- Reply: 1 written, 0 the document changed since it was read.
local cur = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if cur ~= ARGV[2] then
    return 0
  end
elseif cur then
  return 0
end
if ARGV[3] == '' then
  redis.call('DEL', KEYS[1])
else
  redis.call('SET', KEYS[1], ARGV[3])
end
for i = 2, #KEYS do
  local op = ARGV[2 * i]
  if op == 'DEL' then
    redis.call('DEL', KEYS[i])
  else
    redis.call(op, KEYS[i], ARGV[2 * i + 1])
  end
end
return 1
