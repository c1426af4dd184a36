-- Follows doc_fields; the head of the unique-key scripts: unique_holder(key, job_prefix,
-- pending, running) answers the document of the job that holds the unique
-- key while that job is Pending or Running. A pointer to a job that is gone
-- or in any other status is stale: it is deleted and nil answered. A
-- document that cannot be read is kept as a holder, so that a key is never
-- handed out twice; the caller then reports the unreadable document. A
-- pointer (or a document) of another type than a string answers nil and
-- {"wrong_type", key, the type it holds}, which the caller answers.
local function held_type(key) return {'wrong_type', key, redis.call('TYPE', key)['ok']} end

local function unique_holder(key, job_prefix, pending, running)
  local holder = redis.pcall('GET', key)
  if type(holder) == 'table' and holder.err then return nil, held_type(key) end
  if not holder then return nil end
  local doc = redis.pcall('GET', job_prefix .. holder)
  if type(doc) == 'table' and doc.err then return nil, held_type(job_prefix .. holder) end
  if doc then
    local status = doc_text(doc, 'status')
    if status == nil or status == pending or status == running then return doc end
  end
  redis.call('DEL', key)
  return nil
end
