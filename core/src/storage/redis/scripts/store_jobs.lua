-- Follows store_job. Stores new Pending jobs with their indexes. The unique keys are checked
-- first: a key whose pointer names a Pending or Running job (or a document
-- that cannot be read), or a key that two jobs of this call share, refuses
-- the whole call before anything is written.
--
-- ARGV[1] the Pending status set, ARGV[2] the all-jobs index, ARGV[3] the job
-- key prefix (the document key is the prefix and the id), ARGV[4] the number
-- of jobs, ARGV[5] the expiry index (a job with an expiry time enters it,
-- scored by that time); then for each job 13 values:
--   +0 id, +1 JSON, +2 queue pending key, +3 queue score, +4 by-queue key,
--   +5 by-task key, +6 all-jobs score (-created_at), +7 created_at,
--   +8 debounce index key or "", +9 unique key or "",
--   +10 backlog pending key or "", +11 backlog running key or "",
--   +12 the number n of dependencies,
-- followed by n triples: depends-on key, dependency id, dependents key.
-- Answers 1, or {"key_taken", position of the refused job from 1}.
local FIELDS = JOB_FIELDS
local status_key, all_key, job_prefix = ARGV[1], ARGV[2], ARGV[3]
local count = tonumber(ARGV[4])
local expiry_key = ARGV[5]

local function held(unique_key)
  local holder = redis.call('GET', unique_key)
  if not holder then return false end
  local doc = redis.call('GET', job_prefix .. holder)
  if not doc then return false end
  local ok, job = pcall(cjson.decode, doc)
  if not ok or type(job) ~= 'table' then return true end
  return job.status == 'Pending' or job.status == 'Running'
end

local seen = {}
local pos = 6
for i = 1, count do
  local unique_key = ARGV[pos + 9]
  if unique_key ~= '' then
    if seen[unique_key] or held(unique_key) then return {'key_taken', i} end
    seen[unique_key] = true
  end
  pos = pos + FIELDS + 3 * tonumber(ARGV[pos + 12])
end

pos = 6
for _ = 1, count do
  pos = store_job(pos, status_key, all_key, job_prefix, expiry_key)
end
return 1
