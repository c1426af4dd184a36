-- Moves a log subscription's cursor: writes the document only over the text
-- it was computed from, and only to an id the topic's stream holds.
-- KEYS[1] the subscription document, KEYS[2] the topic stream.
-- ARGV[1] the text read, ARGV[2] the new text, ARGV[3] the cursor as a full
-- "ms-seq" id, or "" for the empty cursor (which names no entry).
-- Reply: 1 moved, 0 no such entry, -1 the document changed since it was read.
if redis.call('GET', KEYS[1]) ~= ARGV[1] then
  return -1
end
if ARGV[3] ~= '' then
  local found = redis.call('XRANGE', KEYS[2], ARGV[3], ARGV[3], 'COUNT', 1)
  if #found == 0 then
    return 0
  end
end
redis.call('SET', KEYS[1], ARGV[2])
return 1
