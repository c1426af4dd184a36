-- Whether an attempt still holds its job (after job_lib): the job is live (in
-- the namespace, when one is given), Running at the attempt's retry count,
-- and its claim, when there is one, is the attempt's.
-- ARGV[1] key prefix, ARGV[2] job id, ARGV[3] owner, ARGV[4] attempt number,
-- ARGV[5] epoch or "", ARGV[6] the namespace as raw JSON or "" (any).
-- Answers 1 (holds) or 0 (superseded).
local id = ARGV[2]
local doc = redis.call('GET', key('job', id))
if not doc or (ARGV[6] ~= '' and raw(doc, 'namespace') ~= ARGV[6]) then return 0 end
if holds(id, doc, ARGV[3], ARGV[4], ARGV[5]) then return 1 end
return 0
