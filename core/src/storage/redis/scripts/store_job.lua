-- Prepended to store_jobs and unique_batch_store (never run alone): writes
-- one new Pending job with its indexes. `pos` is the position in ARGV of the
-- job's 13 values, laid out as store_jobs describes, followed by its
-- dependency triples. Answers the position just past the job's values.
local JOB_FIELDS = 13

local function store_job(pos, status_key, all_key, job_prefix, expiry_key)
  local id = ARGV[pos]
  redis.call('SET', job_prefix .. id, ARGV[pos + 1])
  redis.call('SADD', status_key, id)
  redis.call('ZADD', ARGV[pos + 2], ARGV[pos + 3], id)
  redis.call('SADD', ARGV[pos + 4], id)
  redis.call('SADD', ARGV[pos + 5], id)
  redis.call('ZADD', all_key, ARGV[pos + 6], id)
  if ARGV[pos + 8] ~= '' then redis.call('ZADD', ARGV[pos + 8], ARGV[pos + 7], id) end
  local expires = string.match(ARGV[pos + 1], '"expires_at":(%-?%d+)')
  if expires then redis.call('ZADD', expiry_key, expires, id) end
  local d = pos + JOB_FIELDS
  for _ = 1, tonumber(ARGV[pos + 12]) do
    redis.call('SADD', ARGV[d], ARGV[d + 1])
    redis.call('SADD', ARGV[d + 2], id)
    d = d + 3
  end
  if ARGV[pos + 10] ~= '' then
    redis.call('SREM', ARGV[pos + 11], id)
    redis.call('ZADD', ARGV[pos + 10], ARGV[pos + 7], id)
  end
  if ARGV[pos + 9] ~= '' then redis.call('SET', ARGV[pos + 9], id) end
  return d
end
