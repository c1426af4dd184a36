-- Follows doc_fields, unique_check, store_job and store_dependencies. Stores new Pending jobs
-- with their indexes, as one call or as one call of several that run
-- together in one MULTI/EXEC (a batch larger than one call takes, each call
-- kept short so that no script runs long). Nothing is written before every
-- check of the batch has passed:
--   * the keys the batch writes hold the type it writes there, or nothing;
--   * the unique keys. In the plain mode a key whose pointer names a Pending
--     or Running job (or a document that cannot be read), or a key that two
--     jobs of this call share, refuses the whole batch. In the unique mode
--     (the unique batch) such a job is not stored and its holder's document
--     is answered for it;
--   * the dependencies of every job to be stored (store_dependencies): one
--     that ended refuses the whole batch.
-- A call alone checks its keys by writing: a write the server refuses
-- undoes what the call wrote before it. The calls of a transaction are tied
-- by a marker key that holds their verdict while it runs: the first call
-- checks the keys of the whole batch, then each call checks its own jobs
-- (check calls) or writes them (write calls). The first sets the marker to
-- "1" (may write); a refusal deletes it. A write call writes only while the
-- marker holds "1"; the last one deletes it. A batch that needs checks of
-- its jobs against the store (unique keys, dependencies) sends all its check
-- calls before its write calls; any other batch writes from its first call.
-- A batch of several jobs (and any unique batch) has a marker even as a call
-- alone ("whole"), and the call that completes it (the last, or the call
-- alone) leaves the marker behind as the batch's receipt, for the lifetime
-- it is given: a client whose answer was lost learns from it what was
-- stored. The receipt holds "stored", then, for each job of the unique mode
-- answered by its holder, a space, the job's id, ":" and the holder's id
-- (or "=" and the id of the job of the call it shares). While the calls run,
-- the marker's first character is "1" before any call wrote, "2" after,
-- followed by the entries so far; a write call refused after another wrote
-- (the server out of memory) leaves "partial" as the receipt instead.
--
-- ARGV[1] the Pending status set, ARGV[2] the all-jobs index, ARGV[3] the
-- job key prefix (the document key is the prefix and the id), ARGV[4] the
-- expiry index (scored by the job's expires_at), ARGV[5] the marker key (""
-- for a lone job), ARGV[6] the call's part: "first", "next" or "last", or
-- "whole" for a call alone with a marker ("first" without), ARGV[7] "1" for
-- a call that writes, "0" for a check call, ARGV[8] the mode, "plain" or
-- "unique", ARGV[9] the archived job key prefix (the archived document's
-- key is the prefix and the id); ARGV[10] the receipt's lifetime in ms ("" without a marker); ARGV[11] the
-- number s of keys that must be sets (or absent), then those keys, then the
-- number z of keys that
-- must be sorted sets (or absent), then those keys (the first call of a
-- transaction lists the keys of the whole batch, any other call none); then
-- the jobs as store_job lays them out (a check call sends them without their
-- documents' text). Positions of jobs count in the order of the call.
-- Answers 1 (plain mode, or a write call) or, from a unique mode call that
-- checks, {"ok", one value per job: the holder's document, 0 for a new job,
-- or the position of the earlier job of the call with the same key};
-- {"key_taken", position of the refused job from 1}; a refusal of
-- dependency_refusal;
-- {"unreadable", position, document} for a holder's document that does not
-- decode; {"wrong_type", key, the type it holds}; {"write_failed", key,
-- error}; {"bad_arguments", position in ARGV} when the values do not follow
-- the layout; or {"skipped"} for a later call whose batch was refused.
local status_key, all_key, job_prefix, expiry_key = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local marker, part, writes, unique_mode = ARGV[5], ARGV[6], ARGV[7] == '1', ARGV[8] == 'unique'
local archived_prefix = ARGV[9]
local lifetime = ARGV[10]
local alone = part == 'whole'
if alone then part = 'first' end

-- The marker is read by its head only and written by appending to it: a
-- unique batch's entries grow with the batch, and a call that copied the
-- whole marker would make the batch's time grow with its square.
if part ~= 'first' then
  local verdict = redis.call('GETRANGE', marker, 0, 6)
  if verdict == '' then verdict = nil end
  local open = verdict and (string.sub(verdict, 1, 1) == '1' or string.sub(verdict, 1, 1) == '2')
  if not open then return {'skipped'} end
end

-- Ends the batch refused: the later calls then skip.
local function refuse(answer)
  if part ~= 'first' then
    if writes and redis.call('GETRANGE', marker, 0, 0) == '2' then
      redis.call('SET', marker, 'partial', 'PX', lifetime)
    else
      redis.call('DEL', marker)
    end
  end
  return answer
end

if marker ~= '' and not (tonumber(lifetime) and tonumber(lifetime) > 0) then return refuse({'bad_arguments', 10}) end

local pos = 11
for _, wanted in ipairs({'set', 'zset'}) do
  local n = tonumber(ARGV[pos])
  if not n or pos + n > #ARGV then return refuse({'bad_arguments', pos}) end
  for k = pos + 1, pos + n do
    local foreign = foreign_type(ARGV[k], wanted)
    if foreign then return refuse(foreign) end
  end
  pos = pos + n + 1
end

local jobs, after = read_jobs(pos)
if not jobs or after ~= #ARGV + 1 then return refuse({'bad_arguments', after}) end

-- The batch's checks (unique keys, dependencies) are made by a call alone
-- and by check calls; in the
-- unique mode write calls look at the keys again, to store only the jobs
-- whose key is free (as the check calls found it: nothing else runs in
-- between). In the unique mode a job not stored answers its holder's
-- document, or the position of the earlier job of the call with the same key
-- (a batch spread over several calls sends each key once).
local checks = part == 'first' or not writes
local look = checks or unique_mode
local answered, seen = {}, {}
local any_answered = false
for _, at in ipairs(jobs.extras) do
  local i, unique_key = tonumber(ARGV[at]), ARGV[at + 4]
  if look and unique_key ~= '' then
    if unique_mode and seen[unique_key] then
      answered[i] = seen[unique_key]
    else
      local held, failed = unique_holder(unique_key, job_prefix, 'Pending', 'Running')
      if failed then return refuse(failed) end
      if unique_mode then
        if held then
          -- A write call after the check calls finds the holders they read
          -- (nothing runs in between), whose documents they decoded.
          if checks then
            local ok, job = pcall(cjson.decode, held)
            if not ok or type(job) ~= 'table' then return refuse({'unreadable', i, held}) end
          end
          answered[i] = held
        end
      elseif held or seen[unique_key] then
        return refuse({'key_taken', i})
      end
      if not answered[i] then seen[unique_key] = i end
    end
    any_answered = any_answered or answered[i] ~= nil
  end
  if checks and not answered[i] and ARGV[at + 7] ~= '0' then
    local refused = dependency_refusal(at, job_prefix, archived_prefix)
    if refused then return refuse(refused) end
  end
end

if writes then
  local plan = new_plan(any_answered and without(jobs, answered) or jobs, status_key, all_key)
  for _, at in ipairs(jobs.extras) do
    local i = tonumber(ARGV[at])
    if not answered[i] then plan_extra(plan, at, ARGV[jobs.ids + i], job_prefix, expiry_key) end
  end
  local failed = run_plan(plan)
  if failed then return refuse(failed) end
end
if marker ~= '' and (part == 'first' or writes) then
  local entries = ''
  if writes and any_answered then
    local list = {}
    for i = 1, jobs.n do
      local a = answered[i]
      if type(a) == 'number' then
        list[#list + 1] = ARGV[jobs.ids + i] .. '=' .. ARGV[jobs.ids + a]
      elseif a then
        list[#list + 1] = ARGV[jobs.ids + i] .. ':' .. (doc_text(a, 'id') or '')
      end
    end
    entries = ' ' .. table.concat(list, ' ')
  end
  if part == 'first' then
    local state = (writes and '2' or '1') .. entries
    if alone then
      redis.call('SET', marker, 'stored' .. string.sub(state, 2), 'PX', lifetime)
    else
      redis.call('SET', marker, state)
    end
  else
    redis.call('SETRANGE', marker, 0, '2')
    if entries ~= '' then redis.call('APPEND', marker, entries) end
    if part == 'last' then
      redis.call('SET', marker, 'stored' .. redis.call('GETRANGE', marker, 1, -1), 'PX', lifetime)
    end
  end
end
if unique_mode and checks then
  local answers = {'ok'}
  for i = 1, jobs.n do answers[i + 1] = answered[i] or 0 end
  return answers
end
return 1
