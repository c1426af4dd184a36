-- Follows doc_fields, unique_check and store_job; the check of the
-- dependencies of a new job, made by the script that stores it: a job that
-- ends never falls between the check and the write of the edges, so that the
-- cascade of every ending reaches each dependent it did not refuse.
--
-- A dependency may be waited on while it is live and neither Dead nor
-- Cancelled, or archived Complete, and of the job's namespace; anything else
-- (an id that names nothing, a dependency purged since) refuses the job.
-- Refusals: {"dependency_refused"}, {"dependency_unreadable", document} for
-- a document without a readable status or namespace, or {"wrong_type", key,
-- the type it holds}.

-- The dependencies found acceptable in this call, by namespace (raw JSON)
-- and id: the jobs of a batch often wait on the same ones.
local ACCEPTED = {}

-- nil when a job of namespace `ns` may wait on the job `id`, else the
-- refusal. `archived_prefix` is the key of an archived document without its
-- id.
local function refusal_of_dependency(id, ns, job_prefix, archived_prefix)
  local doc = redis.pcall('GET', job_prefix .. id)
  if type(doc) == 'table' and doc.err then return held_type(job_prefix .. id) end
  local live = doc ~= false
  if not live then
    doc = redis.pcall('GET', archived_prefix .. id)
    if type(doc) == 'table' and doc.err then return held_type(archived_prefix .. id) end
    if not doc then return {'dependency_refused'} end
  end
  local status, job_ns = doc_field(doc, 'status'), doc_field(doc, 'namespace')
  if not status or not job_ns then return {'dependency_unreadable', doc} end
  if job_ns ~= ns then return {'dependency_refused'} end
  if live then
    if status == '"Dead"' or status == '"Cancelled"' then return {'dependency_refused'} end
  elseif status ~= '"Complete"' then
    return {'dependency_refused'}
  end
  return nil
end

-- nil when the job of the extra at `at` may wait on every dependency the
-- extra asks to check, else the refusal.
local function dependency_refusal(at, job_prefix, archived_prefix)
  if ARGV[at + 7] == 'refused' then return {'dependency_refused'} end
  local ns = ARGV[at + 8]
  local accepted = ACCEPTED[ns]
  if not accepted then
    accepted = {}
    ACCEPTED[ns] = accepted
  end
  for k = at + STORE_EXTRA, at + STORE_EXTRA + tonumber(ARGV[at + 7]) - 1 do
    local id = ARGV[k]
    if not accepted[id] then
      local refused = refusal_of_dependency(id, ns, job_prefix, archived_prefix)
      if refused then return refused end
      accepted[id] = true
    end
  end
  return nil
end

-- As dependency_refusal, for every job of `jobs` (read_jobs) but those whose
-- position is in `skip`.
local function dependencies_refusal(jobs, skip, job_prefix, archived_prefix)
  for _, at in ipairs(jobs.extras) do
    if not skip[tonumber(ARGV[at])] and ARGV[at + 7] ~= '0' then
      local refused = dependency_refusal(at, job_prefix, archived_prefix)
      if refused then return refused end
    end
  end
  return nil
end
