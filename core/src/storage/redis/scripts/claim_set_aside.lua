-- After job_lib: sets aside a claimed job whose document the core could not
-- decode. It leaves Running for the set of unreadable jobs, and the Pending
-- jobs waiting on it are cancelled, as for a job that failed: a step of
-- ARGV[4] units of their cascade (job_lib) here, the rest left to the
-- workers' maintenance.
-- ARGV[2] the job id, ARGV[3] now (ms). Answers the number cancelled.
local id, now = ARGV[2], ARGV[3]
redis.call('SREM', K.STATUS .. '1', id)
redis.call('SADD', key('jobs', 'unreadable'), id)
local doc = redis.call('GET', K.JOB .. id)
if not doc then return 0 end
local readable, ns = pcall(raw, doc, 'namespace')
if not readable then return 0 end
if not cascade_root(id, id, 'dependency failed', ns, now, '0') then return 0 end
local cancelled = cascade_step(id, tonumber(ARGV[4]), {})
flush_archived()
return cancelled
