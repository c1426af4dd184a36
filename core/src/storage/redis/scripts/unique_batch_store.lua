-- Follows unique_check and store_job: the unique batch enqueue as one unit. Each request
-- resolves to the active job that holds its unique key, to an earlier request
-- of this call that took the same key, or to a new job; the new jobs are
-- written with their indexes only once every request has resolved, so a call
-- stores all its new jobs or none.
--
-- The call that resolves every request leaves a receipt, for a client whose
-- answer was lost: "stored", then for each request that took no new job a
-- space and its position, followed by ":" and the holder's id or by "=" and
-- the position of the earlier request whose job it shares.
--
-- ARGV[1] the Pending status set, ARGV[2] the all-jobs index, ARGV[3] the job
-- key prefix, ARGV[4] the number of jobs, ARGV[5] the expiry index, ARGV[6]
-- "Pending", ARGV[7] "Running", ARGV[8] one character per job, "1" when its
-- dependencies were checked (or it has none), ARGV[9] the receipt key ("" for
-- none), ARGV[10] its lifetime in ms; then per job the 13 values of
-- store_jobs and its dependency triples.
-- Answers {"check", positions...} when a new job's dependencies are still to
-- be checked (nothing written); {"unreadable", position, document} when a
-- holder's document does not decode (nothing written); else {"ok", one value
-- per job: the holder's document, 0 for a job stored now, or the position of
-- the earlier request whose job it shares}.
local FIELDS = JOB_FIELDS
local status_key, all_key, job_prefix = ARGV[1], ARGV[2], ARGV[3]
local count = tonumber(ARGV[4])
local expiry_key, pending, running, checked = ARGV[5], ARGV[6], ARGV[7], ARGV[8]
local receipt, lifetime = ARGV[9], ARGV[10]
local FIRST = 11

local answer, taken, unchecked, others = {}, {}, {}, {'stored'}
local pos = FIRST
for i = 1, count do
  local unique_key = ARGV[pos + 9]
  local deps = tonumber(ARGV[pos + 12])
  if unique_key ~= '' and taken[unique_key] then
    answer[i] = taken[unique_key]
    others[#others + 1] = i .. '=' .. taken[unique_key]
  else
    local held = unique_key ~= '' and unique_holder(unique_key, job_prefix, pending, running) or nil
    if held then
      local ok, job = pcall(cjson.decode, held)
      if not ok or type(job) ~= 'table' then return {'unreadable', i, held} end
      answer[i] = held
      others[#others + 1] = i .. ':' .. tostring(job.id)
    else
      answer[i] = 0
      if deps > 0 and string.sub(checked, i, i) ~= '1' then unchecked[#unchecked + 1] = i end
      if unique_key ~= '' then taken[unique_key] = i end
    end
  end
  pos = pos + FIELDS + 3 * deps
end
if #unchecked > 0 then
  table.insert(unchecked, 1, 'check')
  return unchecked
end

-- The receipt first: a lifetime it refuses fails the call before any write.
if receipt ~= '' then redis.call('SET', receipt, table.concat(others, ' '), 'PX', lifetime) end
pos = FIRST
for i = 1, count do
  local deps = tonumber(ARGV[pos + 12])
  if answer[i] == 0 then store_job(pos, status_key, all_key, job_prefix, expiry_key) end
  pos = pos + FIELDS + 3 * deps
end
table.insert(answer, 1, 'ok')
return answer
