-- Deletes execution claims taken at or before a cutoff whose job is no longer
-- Running (after job_lib); the claims of running jobs stay. One page of the
-- claim-time index per call.
-- ARGV[1] key prefix, ARGV[2] cutoff (ms), ARGV[3] offset (claims of the range
-- kept by earlier pages), ARGV[4] page size.
-- Answers {claims deleted, claims examined}.
local by_time = key('exec_claims', 'by_time')
local ids = redis.call('ZRANGEBYSCORE', by_time, '-inf', ARGV[2], 'LIMIT', ARGV[3], ARGV[4])
local removed = 0
for _, id in ipairs(ids) do
  local doc = redis.call('GET', key('job', id))
  if not doc or raw(doc, 'status') ~= '"Running"' then
    redis.call('DEL', key('exec_claim', id))
    redis.call('ZREM', by_time, id)
    removed = removed + 1
  end
end
return {removed, #ids}
