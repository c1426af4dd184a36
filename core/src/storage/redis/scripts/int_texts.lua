-- Integers held as text (stream-id parts, deadlines in ms), compared without
-- Lua numbers, which lose precision past 2^53. Prepended to the scripts that
-- use it.

-- Sign and digits without leading zeros of an integer text that fits in a
-- signed 64-bit number; nil for any other text.
local function int64(s)
  local sign, digits = string.match(s, '^([+-]?)(%d+)$')
  if not digits then
    return nil
  end
  digits = string.gsub(digits, '^0+', '')
  local neg = sign == '-' and digits ~= ''
  local top = neg and '9223372036854775808' or '9223372036854775807'
  if #digits > 19 or (#digits == 19 and digits > top) then
    return nil
  end
  return neg, digits
end

-- a > b for two texts int64 accepts.
local function greater(a, b)
  local an, ad = int64(a)
  local bn, bd = int64(b)
  if an ~= bn then
    return bn
  end
  local r
  if #ad ~= #bd then
    r = #ad > #bd
  else
    r = ad > bd
  end
  if an then
    if ad == bd then
      return false
    end
    return not r
  end
  return r
end

-- a <= b for two texts int64 accepts.
local function at_or_before(a, b)
  return not greater(a, b)
end
