-- Where a position (score, id) stands in a sorted set whose members of one
-- score rank by id, in byte order (as Redis ranks them); shared by the
-- listing scripts, placed before them.

-- Byte order of two ids (Lua's own '<' follows the server's locale).
local function less(a, b)
  local n = math.min(#a, #b)
  for i = 1, n do
    local x, y = string.byte(a, i), string.byte(b, i)
    if x ~= y then return x < y end
  end
  return #a < #b
end

local function bound(s) return string.format('%.17g', s) end

-- Members with a score below `s` (with `open`, at most `s`).
local function count_below(zkey, s, open)
  if open then return redis.call('ZCOUNT', zkey, '-inf', bound(s)) end
  return redis.call('ZCOUNT', zkey, '-inf', '(' .. bound(s))
end

-- The ascending rank the position holds: the number of members before it
-- (a lower score, or the same score and a lower id). The member's own rank
-- when it is in the set with that score; else where it would stand, found
-- by halving the members of its score, so that many members of one score
-- cost a few reads. Also answers the first rank of the score's members and
-- the first rank after them.
local function place(zkey, s, id)
  local g0 = count_below(zkey, s, false)
  local g1 = count_below(zkey, s, true)
  local r = redis.call('ZRANK', zkey, id)
  if r and r >= g0 and r < g1 then return r, g0, g1 end
  local lo, hi = g0, g1
  while lo < hi do
    local mid = math.floor((lo + hi) / 2)
    local m = redis.call('ZRANGE', zkey, mid, mid)[1]
    if less(m, id) then lo = mid + 1 else hi = mid end
  end
  return lo, g0, g1
end
