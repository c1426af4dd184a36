-- Follows doc_fields; the head of the durable-step scripts: the calling attempt must still hold
-- the job, else the script ends with {"claim_lost"}. ARGV[EPOCH] is replaced
-- by the epoch's ARGV slot when the script is assembled.
-- KEYS[1] the job document, KEYS[2] the execution claim. ARGV[2] owner,
-- ARGV[3] the attempt's retry_count, ARGV[5] the expected status name,
-- ARGV[6] the namespace or "" (any), ARGV[EPOCH] the epoch or "" (none).
-- Leaves `doc`, `job_ns` (the job's namespace, '' for none) and `claim` (the
-- claim value or false) to what follows.
local doc = redis.call('GET', KEYS[1])
if not doc then return {'claim_lost'} end
if doc_text(doc, 'status') ~= ARGV[5] then return {'claim_lost'} end
local retry_count = doc_field(doc, 'retry_count')
if retry_count == nil or tonumber(retry_count) ~= tonumber(ARGV[3]) then return {'claim_lost'} end
local job_ns = doc_text(doc, 'namespace')
if job_ns == nil then return {'claim_lost'} end
if ARGV[6] ~= '' and job_ns ~= ARGV[6] then return {'claim_lost'} end
local claim = redis.call('GET', KEYS[2])
if claim then
  local owner = string.match(claim, '^(.*):') or claim
  if owner ~= ARGV[2] then return {'claim_lost'} end
  local epoch = string.match(claim, ':%d+%.(%d+)$')
  if epoch and ARGV[EPOCH] ~= '' and epoch ~= ARGV[EPOCH] then return {'claim_lost'} end
end
