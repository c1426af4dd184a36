-- Takes one token from a bucket, refilled since its last refill.
-- KEYS[1] the bucket. ARGV[1] now (ms), ARGV[2] capacity, ARGV[3] refill
-- rate (tokens per second), ARGV[4] the bucket name.
-- The capacity and rate of the call cap and refill the bucket; the stored
-- max_tokens and refill_rate keep those of its creation. A clock behind
-- last_refill adds nothing and never moves last_refill back, so callers with
-- skewed clocks cannot mint tokens by taking turns.
local now = tonumber(ARGV[1])
local cap = tonumber(ARGV[2])
local rate = tonumber(ARGV[3])
local tokens, last, max_tokens, refill_rate
local doc = redis.call('GET', KEYS[1])
if doc then
  local b = cjson.decode(doc)
  tokens = tonumber(b.tokens)
  last = tonumber(b.last_refill)
  max_tokens = tonumber(b.max_tokens)
  refill_rate = tonumber(b.refill_rate)
else
  tokens = cap
  last = now
  max_tokens = cap
  refill_rate = rate
end
if now > last then
  tokens = math.min(cap, tokens + (now - last) / 1000 * rate)
  last = now
end
local acquired = 0
if tokens >= 1 then
  tokens = tokens - 1
  acquired = 1
end
redis.call('SET', KEYS[1], string.format(
  '{"key":%s,"tokens":%.17g,"max_tokens":%.17g,"refill_rate":%.17g,"last_refill":%.17g}',
  cjson.encode(ARGV[4]), tokens, max_tokens, refill_rate, last))
return acquired
