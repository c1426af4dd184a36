-- Stores a live job's progress in place (after job_lib), whatever its status.
-- ARGV[1] key prefix, ARGV[2] job id, ARGV[3] the namespace as raw JSON or ""
-- (any), ARGV[4] the progress. Answers 1, or 0 when the job is not live (in
-- the namespace).
local id = ARGV[2]
local doc = redis.call('GET', key('job', id))
if not doc or (ARGV[3] ~= '' and raw(doc, 'namespace') ~= ARGV[3]) then return 0 end
redis.call('SET', key('job', id), put(doc, 'progress', ARGV[4]))
return 1
