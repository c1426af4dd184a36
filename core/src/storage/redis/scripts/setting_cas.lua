-- Writes a setting only over the expected state.
-- KEYS[1] the settings hash. ARGV[1] key, ARGV[2] "1" when a value is
-- expected ("0": the key must be unset), ARGV[3] the expected value,
-- ARGV[4] the new value.
local cur = redis.call('HGET', KEYS[1], ARGV[1])
if ARGV[2] == '1' then
  if not cur or cur ~= ARGV[3] then
    return 0
  end
elseif cur then
  return 0
end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[4])
return 1
