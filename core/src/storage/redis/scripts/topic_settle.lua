-- Acknowledges or releases one leased message of a log subscription.
-- KEYS[1] the subscription's delivery hash.
-- ARGV[1] the message id, ARGV[2] the new state ("acked", or "0" to release),
-- ARGV[3] the lease number the delivery must still carry, or "" for any.
-- A message never leased, or already acknowledged, is left alone.
-- Reply: 1 settled, 0 nothing to settle.
local state = redis.call('HGET', KEYS[1], ARGV[1])
if not state or state == 'acked' then
  return 0
end
if ARGV[3] ~= '' and redis.call('HGET', KEYS[1], 'n:' .. ARGV[1]) ~= ARGV[3] then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 1
