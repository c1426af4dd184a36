-- Prepended to the scripts that store new Pending jobs (never run alone),
-- after key_types:
-- writes new jobs with one command per key for all the jobs of a call
-- (every id into the Pending set in one SADD, into the all-jobs index in one
-- ZADD, into each queue's and task's indexes in one command each, every
-- document in one MSET), taking the values of those commands straight from
-- ARGV, where the caller lays them out in the order the commands take them.
--
-- The jobs of a call, from a position of the caller's: n, then
--   the n ids;
--   n pairs (queue score, id);
--   n pairs (all-jobs score, that is -created_at, id);
--   n pairs (document key, JSON);
--   g, then per group of jobs that follow one another and share a queue and
--   a task: the number of its jobs, the queue's pending index, the queue's
--   set, the task's set;
--   e, then per job that needs more than those writes (in the order of the
--   jobs), STORE_EXTRA values: its position from 1, created_at, expires_at or
--   "" (the job then enters the expiry index), debounce index key or "",
--   unique key or "", subscription backlog (pending) index or "", the number
--   d of its dependencies, the number c of them the store checks (the first
--   c; the others are jobs of the same batch), or "refused" when the job may
--   never be stored (a dependency that can name no job of its namespace),
--   the job's namespace as raw JSON, followed by the d dependency ids.
local STORE_EXTRA = 9
-- Values one command takes from a list at most: unpack puts them all on
-- Lua's stack, which holds 8000.
local STORE_PIECE = 4000

-- The jobs laid out at `pos`: {src, n, ids, scores, all, docs, groups,
-- extras} where the k-th id is src[ids + k], its queue score and id
-- src[scores + 2k - 1] and src[scores + 2k] (the same for all and docs), a
-- group is {count, pending, queue set, task set}, an extra the position in
-- ARGV of its values. Answers it and the position after it; nil and the
-- position where they stop following the layout.
local function read_jobs(pos)
  local n = tonumber(ARGV[pos])
  if not n or n < 0 or pos + 7 * n + 1 > #ARGV then return nil, pos end
  local jobs = {src = ARGV, n = n, ids = pos, scores = pos + n, all = pos + 3 * n, docs = pos + 5 * n,
                groups = {}, extras = {}}
  local at = pos + 7 * n + 1
  local g, total = tonumber(ARGV[at]), 0
  if not g or at + 4 * g + 1 > #ARGV then return nil, at end
  for k = 1, g do
    local count = tonumber(ARGV[at + 1])
    if not count or count < 0 then return nil, at + 1 end
    jobs.groups[k] = {count, ARGV[at + 2], ARGV[at + 3], ARGV[at + 4]}
    total = total + count
    at = at + 4
  end
  if total ~= n then return nil, at end
  at = at + 1
  local e = tonumber(ARGV[at])
  if not e then return nil, at end
  at = at + 1
  for k = 1, e do
    local job, deps, checked = tonumber(ARGV[at]), tonumber(ARGV[at + 6]), tonumber(ARGV[at + 7])
    if ARGV[at + 7] == 'refused' then checked = 0 end
    if not job or job < 1 or job > n or not deps or deps < 0 or not checked or checked < 0 or checked > deps or
        at + STORE_EXTRA + deps > #ARGV + 1 then
      return nil, at
    end
    jobs.extras[k] = at
    at = at + STORE_EXTRA + deps
  end
  return jobs, at
end

-- The jobs without those whose position is in `skip`, laid out alike in a
-- table of their own (groups keep their order; extras are not carried).
local function without(jobs, skip)
  local src, kept, groups = jobs.src, {}, {}
  local k = 0
  for _, group in ipairs(jobs.groups) do
    local count = 0
    for _ = 1, group[1] do
      k = k + 1
      if not skip[k] then
        kept[#kept + 1] = k
        count = count + 1
      end
    end
    groups[#groups + 1] = {count, group[2], group[3], group[4]}
  end
  local n = #kept
  local t = {}
  for i, j in ipairs(kept) do
    t[i] = src[jobs.ids + j]
    for c, base in ipairs({jobs.scores, jobs.all, jobs.docs}) do
      t[n * (2 * c - 1) + 2 * i - 1] = src[base + 2 * j - 1]
      t[n * (2 * c - 1) + 2 * i] = src[base + 2 * j]
    end
  end
  return {src = t, n = n, ids = 0, scores = n, all = 3 * n, docs = 5 * n, groups = groups, extras = {}}
end

-- A plan of the writes: {verb, key, src, first, last} each, written in
-- order; the documents and unique pointers after them.
local function new_plan(jobs, status_key, all_key)
  local writes, lists = {}, {}
  local plan = {writes = writes, lists = lists, jobs = jobs, pointers = {}}
  if jobs.n == 0 then return plan end
  local src, n = jobs.src, jobs.n
  writes[1] = {'SADD', status_key, src, jobs.ids + 1, jobs.ids + n}
  writes[2] = {'ZADD', all_key, src, jobs.all + 1, jobs.all + 2 * n}
  local first = 1
  for _, group in ipairs(jobs.groups) do
    local last = first + group[1] - 1
    if last >= first then
      writes[#writes + 1] = {'ZADD', group[2], src, jobs.scores + 2 * first - 1, jobs.scores + 2 * last}
      writes[#writes + 1] = {'SADD', group[3], src, jobs.ids + first, jobs.ids + last}
      writes[#writes + 1] = {'SADD', group[4], src, jobs.ids + first, jobs.ids + last}
    end
    first = last + 1
  end
  return plan
end

-- The members `key` gains by `verb` beyond the bulk writes, written after
-- them in the order the keys were first asked for.
local function plan_list(plan, verb, key)
  local list = plan.lists[key]
  if not list then
    list = {}
    plan.lists[key] = list
    plan.writes[#plan.writes + 1] = {verb, key, list, 1, nil}
  end
  return list
end

local function push2(list, a, b)
  local n = #list
  list[n + 1] = a
  list[n + 2] = b
end

-- Adds the writes of the extra at ARGV position `at` for the job `id`.
local function plan_extra(plan, at, id, job_prefix, expiry_key)
  local created = ARGV[at + 1]
  if ARGV[at + 2] ~= '' then push2(plan_list(plan, 'ZADD', expiry_key), ARGV[at + 2], id) end
  if ARGV[at + 3] ~= '' then push2(plan_list(plan, 'ZADD', ARGV[at + 3]), created, id) end
  if ARGV[at + 5] ~= '' then push2(plan_list(plan, 'ZADD', ARGV[at + 5]), created, id) end
  if ARGV[at + 4] ~= '' then push2(plan.pointers, ARGV[at + 4], id) end
  local deps = tonumber(ARGV[at + 6])
  if deps > 0 then
    local mine = plan_list(plan, 'SADD', job_prefix .. id .. ':depends_on')
    for k = at + STORE_EXTRA, at + STORE_EXTRA + deps - 1 do
      mine[#mine + 1] = ARGV[k]
      local theirs = plan_list(plan, 'SADD', job_prefix .. ARGV[k] .. ':dependents')
      theirs[#theirs + 1] = id
    end
  end
end

-- Calls `verb` on `key` (MSET on none) with src[first..last], STORE_PIECE
-- values at a time (a whole number of pairs), each piece written recorded in
-- `done`; answers the error of the first piece refused.
local function call_pieces(verb, key, src, first, last, done)
  for a = first, last, STORE_PIECE do
    local b = math.min(a + STORE_PIECE - 1, last)
    local r
    if key then r = redis.pcall(verb, key, unpack(src, a, b)) else r = redis.pcall(verb, unpack(src, a, b)) end
    if type(r) == 'table' and r.err then return r.err end
    done[#done + 1] = {verb, key, src, a, b}
  end
  return nil
end

-- Takes back the writes done so far: each added only new jobs' ids (or
-- wrote new jobs' documents, or unique pointers that named no active job).
local function undo_writes(done)
  for i = #done, 1, -1 do
    local verb, key, src, a, b = unpack(done[i])
    if verb == 'SADD' then
      redis.call('SREM', key, unpack(src, a, b))
    elseif verb == 'ZADD' then
      local members = {}
      for k = a + 1, b, 2 do members[#members + 1] = src[k] end
      redis.call('ZREM', key, unpack(members))
    else
      local keys = {}
      for k = a, b, 2 do keys[#keys + 1] = src[k] end
      redis.call('DEL', unpack(keys))
    end
  end
end

-- Runs the plan: the indexes key by key, then the documents, then the unique
-- pointers. A write the server refuses (a key of another type, which only a
-- foreign writer leaves) takes back the writes before it, so that nothing of
-- the jobs is left, and answers {"wrong_type", key, the type it holds} (or
-- {"write_failed", key, error} for any other refusal); nil when all was
-- written.
local function run_plan(plan)
  local done = {}
  local jobs = plan.jobs
  local writes = plan.writes
  writes[#writes + 1] = {'MSET', nil, jobs.src, jobs.docs + 1, jobs.docs + 2 * jobs.n}
  writes[#writes + 1] = {'MSET', nil, plan.pointers, 1, nil}
  for _, w in ipairs(writes) do
    local verb, key, src = w[1], w[2], w[3]
    local err = call_pieces(verb, key, src, w[4], w[5] or #src, done)
    if err then
      undo_writes(done)
      if not key then return {'write_failed', '', err} end
      return foreign_type(key, verb == 'SADD' and 'set' or 'zset') or {'write_failed', key, err}
    end
  end
  return nil
end

-- The plan of all the jobs laid out at `pos`: answers it and the position
-- after the jobs; nil and the position where the values stop following the
-- layout.
local function plan_jobs(pos, status_key, all_key, job_prefix, expiry_key)
  local jobs, after = read_jobs(pos)
  if not jobs then return nil, after end
  local plan = new_plan(jobs, status_key, all_key)
  for _, at in ipairs(jobs.extras) do
    plan_extra(plan, at, ARGV[jobs.ids + tonumber(ARGV[at])], job_prefix, expiry_key)
  end
  return plan, after
end
