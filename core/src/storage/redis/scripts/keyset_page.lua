-- The next page of a sorted set read from the top (scores descending,
-- members of one score in descending byte order) after a cursor (after
-- zset_place): after the cursor member's rank while it is in the set (its
-- own score counts, not the cursor's), else after the place the cursor
-- (score, member) would stand. A page costs its own members however many
-- share the cursor's score.
-- KEYS[1] the set; ARGV[1] the cursor's score, ARGV[2] its member, ARGV[3]
-- the limit (at least 1). Answers the members, in the page's order.
local zkey, s, id, limit = KEYS[1], tonumber(ARGV[1]), ARGV[2], tonumber(ARGV[3])
local before = redis.call('ZRANK', zkey, id)
if not before then before = place(zkey, s, id) end
if before == 0 then return {} end
local from = before - limit
if from < 0 then from = 0 end
local got = redis.call('ZRANGE', zkey, from, before - 1)
local out = {}
for i = #got, 1, -1 do out[#out + 1] = got[i] end
return out
