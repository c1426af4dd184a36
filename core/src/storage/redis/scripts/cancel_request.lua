-- Flags a Running job for cancellation (after job_lib): the document's
-- cancel_requested becomes true in place and the id joins the flag set.
-- ARGV[1] key prefix, ARGV[2] job id, ARGV[3] the namespace as raw JSON or ""
-- (any). Answers 1, or 0 when the job is not live (in the namespace) and
-- Running.
local id = ARGV[2]
local doc = redis.call('GET', key('job', id))
if not doc or (ARGV[3] ~= '' and raw(doc, 'namespace') ~= ARGV[3]) then return 0 end
if raw(doc, 'status') ~= '"Running"' or redis.call('SISMEMBER', key('jobs', 'status', 1), id) == 0 then return 0 end
redis.call('SET', key('job', id), put(doc, 'cancel_requested', 'true'))
redis.call('SADD', key('jobs', 'cancel_requested'), id)
return 1
