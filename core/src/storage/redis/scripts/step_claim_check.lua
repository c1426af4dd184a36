-- The head of the durable-step scripts: the calling attempt must still hold
-- the job, else the script ends with {"claim_lost"}. ARGV[EPOCH] is replaced
-- by the epoch's ARGV slot when the script is assembled.
-- KEYS[1] the job document, KEYS[2] the execution claim. ARGV[2] owner,
-- ARGV[3] the attempt's retry_count, ARGV[5] the expected status name,
-- ARGV[6] the namespace or "" (any), ARGV[EPOCH] the epoch or "" (none).
-- Leaves `doc`, `job` and `claim` (the claim value or false) to what follows.
local doc = redis.call('GET', KEYS[1])
if not doc then return {'claim_lost'} end
local decoded, job = pcall(cjson.decode, doc)
if not decoded or type(job) ~= 'table' then return {'claim_lost'} end
if job.status ~= ARGV[5] then return {'claim_lost'} end
if tonumber(job.retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = job.namespace
if type(job_ns) ~= 'string' then job_ns = '' end
if ARGV[6] ~= '' and job_ns ~= ARGV[6] then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim then
  local owner = string.match(claim, '^(.*):') or claim
  if owner ~= ARGV[2] then return {'claim_lost'} end
  local epoch = string.match(claim, ':%d+%.(%d+)$')
  if epoch and ARGV[EPOCH] ~= '' and epoch ~= ARGV[EPOCH] then return {'claim_lost'} end
end
