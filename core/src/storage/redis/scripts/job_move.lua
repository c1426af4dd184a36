-- Guarded state changes of live jobs, several per call (after job_lib). Each
-- change applies only while the job's document exists (in the namespace, when
-- one is given), its status is the expected one and its id is in that
-- status's set, and, when fenced, the attempt still holds it. Fields change
-- in place on the stored document.
--
-- ARGV[1] key prefix, ARGV[2] now (ms, text), ARGV[3] the number of changes;
-- then 23 values per change:
--   +0 "archive" or "requeue", +1 id, +2 expected status name or "*" (any),
--   +3 the namespace as raw JSON, or "" for any,
--   +4 "1" when fenced, +5 owner, +6 attempt number, +7 epoch or "",
--   archive: +8 final status name, +9 error as raw JSON or "" (kept),
--            +10 result as raw JSON or "" (kept), +11 cascade reason or "";
--   requeue: +8 scheduled_at, +9 "1" to count a retry, +10 "1" to clear the
--            execution claim, +11 unused;
--   +12 a record written with a successful change: "" none, "metric" (its
--       namespace becomes the job's) or "dlq"; +13 its key, +14 its JSON,
--       +15 its score, +16 its member, +17 and +18 the sorted sets it joins
--       ("" for none);
--   +19 the job's error list ("" for no error row), +20 the error row's JSON,
--       +21 the index of jobs with errors, +22 the row's failed_at: the row of
--       a failed attempt, written first once the checks pass.
-- After the changes: the cascade the archived jobs start ("" for each job's
-- own, named by its id), the work the call gives cascades (the budget of a
-- step, job_lib; 0 for none), the time (ms) until which the caller steps
-- them (their lease), and the set of the bulk cancellation whose cascade it
-- is (the shared one only): the field of the job document that names it
-- ("" for none), the name and the error text its jobs end with.
-- Answers one code per change: 1 done, 0 no such live job, 2 another status,
-- 3 the attempt no longer holds the job, or the error text of a change that
-- failed part way (a document that cannot be read); the others still run.
-- Then {the jobs the cascades cancelled, the ids of the cascades left to
-- step}, and {id, problem, ...} of the dependents they passed over.
-- An archived job with a cascade reason becomes a root of its cascade once
-- every change of the call is made, in the changes' order, and the cascades
-- run after that: a job of the call that waits on another one ends by its
-- own change, not by the other's cascade. A change that finds its job ended
-- already steps the job's own cascade if one was left part way.
local now = ARGV[2]
local count = tonumber(ARGV[3])
local FIELDS = 23
local out = {}
local pos = 4
local cascades = {}

local function side_record(doc, at)
  local kind = ARGV[at]
  if kind == '' then return end
  local body = ARGV[at + 2]
  if kind == 'metric' then body = put(body, 'namespace', raw(doc, 'namespace')) end
  redis.call('SET', ARGV[at + 1], body)
  for i = at + 5, at + 6 do
    if ARGV[i] ~= '' then redis.call('ZADD', ARGV[i], ARGV[at + 3], ARGV[at + 4]) end
  end
end

local function change(at, i)
  local kind, id, expected, ns = ARGV[at], ARGV[at + 1], ARGV[at + 2], ARGV[at + 3]
  local doc = redis.call('GET', K.JOB .. id)
  if not doc or (ns ~= '' and raw(doc, 'namespace') ~= ns) then return 0 end
  local status = text(doc, 'status')
  local prev = CODE[status]
  if not prev or (expected ~= '*' and status ~= expected) or
      redis.call('SISMEMBER', K.STATUS .. prev, id) == 0 then
    return 2
  end
  if ARGV[at + 4] == '1' and not holds(id, doc, ARGV[at + 5], ARGV[at + 6], ARGV[at + 7]) then return 3 end
  if ARGV[at + 19] ~= '' then
    -- LT keeps the oldest record's time, and adds the job when it is new.
    redis.call('RPUSH', ARGV[at + 19], ARGV[at + 20])
    redis.call('ZADD', ARGV[at + 21], 'LT', ARGV[at + 22], id)
  end
  if kind == 'archive' then
    local changes = {'status', '"' .. ARGV[at + 8] .. '"', 'completed_at', now}
    if ARGV[at + 10] ~= '' then
      changes[#changes + 1] = 'result'
      changes[#changes + 1] = ARGV[at + 10]
    end
    if ARGV[at + 9] ~= '' then
      changes[#changes + 1] = 'error'
      changes[#changes + 1] = ARGV[at + 9]
    end
    doc = put_all(doc, changes)
    archive(id, doc, prev, ARGV[at + 8], now)
    side_record(doc, at + 12)
    if ARGV[at + 11] ~= '' then cascades[#cascades + 1] = {i, id, ARGV[at + 11], raw(doc, 'namespace')} end
  else
    local changes = {'status', '"Pending"', 'scheduled_at', ARGV[at + 8], 'started_at', 'null', 'completed_at', 'null'}
    if ARGV[at + 9] == '1' then
      local retries = tonumber(raw(doc, 'retry_count'))
      if retries < 2147483647 then retries = retries + 1 end
      changes[#changes + 1] = 'retry_count'
      changes[#changes + 1] = string.format('%d', retries)
    end
    changes[#changes + 1] = 'error'
    changes[#changes + 1] = 'null'
    changes[#changes + 1] = 'cancel_requested'
    changes[#changes + 1] = 'false'
    doc = put_all(doc, changes)
    requeue(id, doc, prev, ARGV[at + 10] == '1')
    side_record(doc, at + 12)
  end
  return 1
end

local resumed = {}
for i = 1, count do
  local ok, code = pcall(change, pos, i)
  out[i] = ok and code or tostring(code)
  if ok and code ~= 1 and ARGV[pos] == 'archive' and ARGV[pos + 11] ~= '' then resumed[#resumed + 1] = ARGV[pos + 1] end
  pos = pos + FIELDS
end
local shared, budget, lease = ARGV[pos], tonumber(ARGV[pos + 1]), ARGV[pos + 2]
local set_field = ARGV[pos + 3]
local set_written = shared == '' or set_field == ''
local steps, stepping = {}, {}
local function step_later(c)
  if not stepping[c] then
    stepping[c] = true
    steps[#steps + 1] = c
  end
end
if shared ~= '' and redis.call('ZSCORE', K.CASCADES, shared) then step_later(shared) end
for _, c in ipairs(cascades) do
  local ok, err = pcall(function()
    local own = shared == '' and c[2] or shared
    if cascade_root(own, c[2], c[3], c[4], now, lease) then
      step_later(own)
      if not set_written then
        cascade_set(shared, set_field, ARGV[pos + 4], ARGV[pos + 5])
        set_written = true
      end
    end
  end)
  if not ok then out[c[1]] = tostring(err) end
end
if shared == '' then
  for _, id in ipairs(resumed) do
    if redis.call('ZSCORE', K.CASCADES, id) then step_later(id) end
  end
end
local cancelled, left, problems = 0, {}, {}
for _, c in ipairs(steps) do
  redis.call('ZADD', K.CASCADES, 'XX', 'GT', lease, c)
  local done = false
  if budget > 0 then
    local n
    n, done, budget = cascade_step(c, budget, problems)
    cancelled = cancelled + n
  end
  if not done then left[#left + 1] = c end
end
out[count + 1] = {cancelled, unpack(left)}
out[count + 2] = problems
flush_archived()
return out
