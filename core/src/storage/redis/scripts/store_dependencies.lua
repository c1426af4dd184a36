-- Follows doc_fields, unique_check and store_job; the check of the
-- dependencies of a new job, made by the script that stores it: a job that
-- ends never falls between the check and the write of the edges, so that the
-- cascade of every ending reaches each dependent it did not refuse.
--
-- A dependency may be waited on while it is live and neither Dead nor
-- Cancelled, or archived Complete, and of the job's namespace; anything else
-- (an id that names nothing, a dependency purged since) refuses the job.

-- nil when the dependencies the extra at `at` asks to check may all be
-- waited on; else the refusal: {"dependency_refused"}, {"dependency_unreadable",
-- document} for a document without a readable status or namespace, or
-- {"wrong_type", key, the type it holds}. `archived_prefix` is the key of an
-- archived document without its id.
local function dependency_refusal(at, job_prefix, archived_prefix)
  if ARGV[at + 7] == 'refused' then return {'dependency_refused'} end
  local checked, ns = tonumber(ARGV[at + 7]), ARGV[at + 8]
  for k = at + STORE_EXTRA, at + STORE_EXTRA + checked - 1 do
    local id = ARGV[k]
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
