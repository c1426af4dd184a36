-- Follows store_job. Stores new Pending jobs with their indexes, as one call
-- or as one call of several that run together in one MULTI/EXEC (a batch too
-- large for one call). Nothing is written before every check has passed:
--   * the keys the batch writes hold the type it writes there, or nothing
--     (a key of another type would fail a write half way);
--   * the unique keys: a key whose pointer names a Pending or Running job
--     (or a document that cannot be read), or a key that two jobs of this
--     call share, refuses the whole call.
-- A batch of several jobs has a marker key named after it. The calls of a
-- transaction are tied by it: the first call checks the keys of the whole
-- batch and sets it once it may write; each later call writes only while it
-- stands. A first call that refuses or fails leaves no marker, so the later
-- calls write nothing either. The call that completes the batch (the last,
-- or the only one) leaves the marker behind as the batch's receipt, holding
-- "stored", for the lifetime it is given: a client whose answer was lost
-- learns from it whether the batch was stored. A lone job has no marker (its
-- document tells).
--
-- ARGV[1] the Pending status set, ARGV[2] the all-jobs index, ARGV[3] the job
-- key prefix (the document key is the prefix and the id), ARGV[4] the number
-- of jobs, ARGV[5] the expiry index (a job with an expiry time enters it,
-- scored by that time), ARGV[6] the marker key ("" for a lone job), ARGV[7]
-- the call's part: "first", "next" or "last" of a transaction, "whole" for a
-- batch in one call ("first" for a lone job), ARGV[8] the lifetime of the
-- marker and the receipt in ms; ARGV[9] the number s of keys that must be
-- sets (or absent), then those keys, then the number z of keys that must be
-- sorted sets (or absent), then those keys (the first call lists the keys of
-- the whole batch, the others none); then for each job 13 values:
--   +0 id, +1 JSON, +2 queue pending key, +3 queue score, +4 by-queue key,
--   +5 by-task key, +6 all-jobs score (-created_at), +7 created_at,
--   +8 debounce index key or "", +9 unique key or "",
--   +10 backlog pending key or "", +11 backlog running key or "",
--   +12 the number n of dependencies,
-- followed by n triples: depends-on key, dependency id, dependents key.
-- Answers 1; {"key_taken", position of the refused job from 1};
-- {"wrong_type", key, the type it holds}; {"bad_arguments", position in ARGV}
-- when the values do not follow the layout above; or {"skipped"} for a later
-- call whose first call stored nothing.
local FIELDS = JOB_FIELDS
local status_key, all_key, job_prefix = ARGV[1], ARGV[2], ARGV[3]
local count = tonumber(ARGV[4])
local expiry_key, marker, part, lifetime = ARGV[5], ARGV[6], ARGV[7], ARGV[8]

if (part == 'next' or part == 'last') and redis.call('EXISTS', marker) == 0 then return {'skipped'} end
if marker ~= '' and not (tonumber(lifetime) and tonumber(lifetime) > 0) then return {'bad_arguments', 8} end

local pos = 9
for _, wanted in ipairs({'set', 'zset'}) do
  local n = tonumber(ARGV[pos])
  if not n or pos + n > #ARGV then return {'bad_arguments', pos} end
  for k = pos + 1, pos + n do
    local held = redis.call('TYPE', ARGV[k])['ok']
    if held ~= 'none' and held ~= wanted then return {'wrong_type', ARGV[k], held} end
  end
  pos = pos + n + 1
end

local function held(unique_key)
  local holder = redis.call('GET', unique_key)
  if not holder then return false end
  local doc = redis.call('GET', job_prefix .. holder)
  if not doc then return false end
  local ok, job = pcall(cjson.decode, doc)
  if not ok or type(job) ~= 'table' then return true end
  return job.status == 'Pending' or job.status == 'Running'
end

if not count then return {'bad_arguments', 4} end
local first = pos
local seen = {}
for i = 1, count do
  local deps = tonumber(ARGV[pos + 12])
  if not deps or not tonumber(ARGV[pos + 3]) or not tonumber(ARGV[pos + 6]) or not tonumber(ARGV[pos + 7]) then
    return {'bad_arguments', pos}
  end
  local unique_key = ARGV[pos + 9]
  if unique_key ~= '' then
    if seen[unique_key] or held(unique_key) then return {'key_taken', i} end
    seen[unique_key] = true
  end
  pos = pos + FIELDS + 3 * deps
  if pos > #ARGV + 1 then return {'bad_arguments', pos} end
end
if pos ~= #ARGV + 1 then return {'bad_arguments', pos} end

if part == 'first' and marker ~= '' then redis.call('SET', marker, 'open', 'PX', lifetime) end
pos = first
for _ = 1, count do
  pos = store_job(pos, status_key, all_key, job_prefix, expiry_key)
end
if (part == 'last' or part == 'whole') and marker ~= '' then redis.call('SET', marker, 'stored', 'PX', lifetime) end
return 1
