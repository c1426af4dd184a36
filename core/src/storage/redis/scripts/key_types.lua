-- Prepended to the scripts that must not write over a key of another type
-- (never run alone): a Redis shared with another program may hold one where
-- the store writes, and a script that met it half way through its writes
-- would leave them half done.

-- {"wrong_type", key, the type it holds} when `key` holds another type than
-- `wanted` ("string", "set" or "zset"); nil when it holds that type or
-- nothing.
local function foreign_type(key, wanted)
  local held = redis.call('TYPE', key)['ok']
  if held ~= 'none' and held ~= wanted then return {'wrong_type', key, held} end
  return nil
end
