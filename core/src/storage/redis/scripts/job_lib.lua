-- The helpers of the job-state scripts, prepended to each of them (never run
-- alone): field access on job documents, the fence of an attempt, and the
-- index moves of a job (the same keys as queue_archive_moves and
-- queue_requeue_moves in documents.cpp). ARGV[1] is the key prefix.
--
-- A job document is the compact JSON the core writes: one flat object whose
-- keys each occur once. Inside a JSON string every '"' is escaped, so the text
-- '"name":' occurs only where the key is, and a field can be read or replaced
-- in place: every other field keeps its exact text, so a change never undoes
-- what another client wrote to another field.
local PREFIX = ARGV[1]
local BAND = 1e13
local CODE = {Pending = 0, Running = 1, Complete = 2, Failed = 3, Dead = 4, Cancelled = 5}
local INT64 = 9223372036854775807

local function key(...) return PREFIX .. table.concat({...}, ':') end
-- The keys under the prefix that the scripts name, each built on its first
-- use in a call: a call uses a few of them, and every string a call builds
-- costs the server more than a lookup.
local KEY_SUFFIX = {
  JOB = 'job:',
  STATUS = 'jobs:status:',
  CLAIM = 'exec_claim:',
  STEPS = 'job_steps:',
  BY_QUEUE = 'jobs:by_queue:',
  BY_TASK = 'jobs:by_task:',
  ALL = 'jobs:all',
  QUEUE = 'queue:',
  CLAIM_TIMES = 'exec_claims:by_time',
  CANCEL = 'jobs:cancel_requested',
  ARCHIVED = 'archived:',
  ARCHIVED_STATUS = 'archived:status:',
  ARCHIVED_QUEUE = 'archived:by_queue:',
  ARCHIVED_ALL = 'archived:all',
  ARCHIVED_EXPIRY = 'archived:expiry',
  ARCHIVED_CREATED = 'archived:created:',
  CASCADES = 'cascades',
  CASCADE = 'cascade:',
}
local K = setmetatable({}, {__index = function(t, name)
  local k = PREFIX .. KEY_SUFFIX[name]
  t[name] = k
  return k
end})
local function pending_key(queue) return K.QUEUE .. queue .. ':pending' end

-- '"name":' for each field name, built once.
local PATTERN = setmetatable({}, {__index = function(t, name)
  local p = '"' .. name .. '":'
  t[name] = p
  return p
end})

-- Start and end of the value of `name`, nil when the key is absent.
local function span(doc, name)
  local _, e = string.find(doc, PATTERN[name], 1, true)
  if not e then return nil end
  local v = e + 1
  local c = string.sub(doc, v, v)
  if c == '"' then
    local i = v + 1
    while true do
      local q = string.find(doc, '["\\]', i)
      if not q then return nil end
      if string.sub(doc, q, q) == '"' then return v, q end
      i = q + 2
    end
  elseif c == '[' then
    local _, b = string.find(doc, '%b[]', v)
    return v, b
  end
  local q = string.find(doc, '[,}]', v)
  if not q then return nil end
  return v, q - 1
end

local function raw(doc, name)
  local a, b = span(doc, name)
  if not a then error('job document without a readable "' .. name .. '"') end
  return string.sub(doc, a, b)
end

local function put(doc, name, value)
  local a, b = span(doc, name)
  if not a then error('job document without a readable "' .. name .. '"') end
  return string.sub(doc, 1, a - 1) .. value .. string.sub(doc, b + 1)
end

-- Several fields replaced in one copy of the document: pairs of name and
-- value, in the order the fields have in the document (any other order is
-- replaced one field at a time).
local function put_all(doc, changes)
  local parts, from = {}, 1
  for i = 1, #changes, 2 do
    local a, b = span(doc, changes[i])
    if not a then error('job document without a readable "' .. changes[i] .. '"') end
    if a < from then
      for j = 1, #changes, 2 do doc = put(doc, changes[j], changes[j + 1]) end
      return doc
    end
    parts[#parts + 1] = string.sub(doc, from, a - 1)
    parts[#parts + 1] = changes[i + 1]
    from = b + 1
  end
  parts[#parts + 1] = string.sub(doc, from)
  return table.concat(parts)
end

-- '"name":null' for each field name, built once: whether a field is null
-- takes one plain search (a field that is absent is not null; reading it
-- then reports it).
local NULL = setmetatable({}, {__index = function(t, name)
  local p = '"' .. name .. '":null'
  t[name] = p
  return p
end})
local function is_null(doc, name) return string.find(doc, NULL[name], 1, true) ~= nil end

-- A text field decoded; nil for null. Text without escapes is the value
-- between its quotes.
local function text(doc, name)
  local r = raw(doc, name)
  if r == 'null' then return nil end
  if not string.find(r, '\\', 1, true) then return string.sub(r, 2, -2) end
  return cjson.decode(r)
end

local function num(doc, name)
  local r = raw(doc, name)
  if r == 'null' then return nil end
  return tonumber(r)
end

local function score(n) return string.format('%.17g', n) end

local function ns_token(ns)
  if ns == nil then return '-' end
  return #ns .. ':' .. ns
end

-- The base of the job's priority band (priority clamped to 0..999), and its
-- queue score: scheduled_at within that band.
local function band_of(doc)
  local p = num(doc, 'priority')
  if p < 0 then p = 0 elseif p > 999 then p = 999 end
  return (1000 - p) * BAND
end
local function queue_score(doc) return num(doc, 'scheduled_at') + band_of(doc) end

-- The topic and subscription a delivery job's notes name, or nil.
local function delivery_of(doc)
  local notes = text(doc, 'notes')
  if not notes then return nil end
  local ok, t = pcall(cjson.decode, notes)
  if not ok or type(t) ~= 'table' or type(t.topic) ~= 'string' or type(t.subscription) ~= 'string' then
    return nil
  end
  return t.topic, t.subscription
end

local function backlog_key(kind, topic, name) return key('sub', kind, #topic .. ':' .. topic, name) end

local function backlog_moves(id, doc, status)
  local topic, name = delivery_of(doc)
  if not topic then return end
  local pending, running = backlog_key('pending', topic, name), backlog_key('running', topic, name)
  if status == 'Pending' then
    redis.call('SREM', running, id)
    redis.call('ZADD', pending, raw(doc, 'created_at'), id)
  elseif status == 'Running' then
    redis.call('ZREM', pending, id)
    redis.call('SADD', running, id)
  else
    redis.call('ZREM', pending, id)
    redis.call('SREM', running, id)
    if status == 'Dead' then redis.call('SADD', backlog_key('dead', topic, name), id) end
  end
end

-- True while the attempt (owner, retry count, epoch or '') still holds the
-- Running job: the claim, when there is one, names the owner and, when both
-- carry an epoch, the same epoch (compared as text: epochs exceed 2^53).
local function holds(id, doc, owner, number, epoch)
  if raw(doc, 'status') ~= '"Running"' then return false end
  if tonumber(raw(doc, 'retry_count')) ~= tonumber(number) then return false end
  local claim = redis.call('GET', K.CLAIM .. id)
  if not claim then return true end
  local claim_owner = string.match(claim, '^(.*):') or claim
  if claim_owner ~= owner then return false end
  local claim_epoch = string.match(claim, ':%d+%.(%d+)$')
  return not (claim_epoch and epoch ~= '' and claim_epoch ~= epoch)
end

-- A Pending dependent is looked at again at once when a job it waits on
-- completes (the claim walk parks blocked jobs later in their band).
local function wake_dependents(id)
  for _, d in ipairs(redis.call('SMEMBERS', K.JOB .. id .. ':dependents')) do
    local doc = redis.call('GET', K.JOB .. d)
    if doc and raw(doc, 'status') == '"Pending"' then
      redis.call('ZADD', pending_key(text(doc, 'queue')), 'XX', score(queue_score(doc)), d)
    end
  end
end

-- The entries of archived:created:<code> that the archive moves of this call
-- add (score, id, ...), per final status code: flush_archived writes them,
-- one command per status, before the script returns. Should a script stop
-- before that, the listings fill in what the index misses.
local CREATED_ADDS = {}
local function flush_archived()
  for code, adds in pairs(CREATED_ADDS) do
    -- unpack puts the values on Lua's stack, which holds 8000.
    for i = 1, #adds, 4000 do
      redis.call('ZADD', K.ARCHIVED_CREATED .. code, unpack(adds, i, math.min(#adds, i + 3999)))
    end
    CREATED_ADDS[code] = nil
  end
end

-- The archive move of a job whose document `doc` carries its final status
-- (named `final`); `prev` is the code of the status it leaves. `now` (text)
-- is the finish time when the document has no completed_at.
local function archive(id, doc, prev, final, now)
  local queue = text(doc, 'queue')
  redis.call('DEL', K.JOB .. id, K.STEPS .. id, K.CLAIM .. id)
  redis.call('SREM', K.STATUS .. prev, id)
  redis.call('SREM', K.BY_QUEUE .. queue, id)
  redis.call('SREM', K.BY_TASK .. text(doc, 'task_name'), id)
  redis.call('ZREM', K.ALL, id)
  if prev == 0 then redis.call('ZREM', pending_key(queue), id) end
  -- The optional fields are tested for null first: most jobs have none, and
  -- the namespace is read only for those that have them.
  if not is_null(doc, 'debounce_key') then
    local debounce = text(doc, 'debounce_key')
    if debounce then redis.call('ZREM', key('jobs', 'debounce', ns_token(text(doc, 'namespace')), debounce), id) end
  end
  -- Only a job with an expiry is in the expiry index.
  if not is_null(doc, 'expires_at') then redis.call('ZREM', key('jobs', 'expiry'), id) end
  redis.call('ZREM', K.CLAIM_TIMES, id)
  redis.call('SREM', K.CANCEL, id)
  local finished = raw(doc, 'completed_at')
  if finished == 'null' then finished = now end
  redis.call('SET', K.ARCHIVED .. id, doc)
  redis.call('SADD', K.ARCHIVED_STATUS .. CODE[final], id)
  redis.call('SADD', K.ARCHIVED_QUEUE .. queue, id)
  redis.call('ZADD', K.ARCHIVED_ALL, finished, id)
  -- Scored -created_at, as jobs:all: the listings walk it newest first.
  -- Written by flush_archived, for all the jobs of the call together.
  local created = raw(doc, 'created_at')
  if string.sub(created, 1, 1) == '-' then created = string.sub(created, 2) else created = '-' .. created end
  local adds = CREATED_ADDS[CODE[final]]
  if not adds then
    adds = {}
    CREATED_ADDS[CODE[final]] = adds
  end
  adds[#adds + 1] = created
  adds[#adds + 1] = id
  if not is_null(doc, 'result_ttl_ms') then
    local ttl = num(doc, 'result_ttl_ms')
    if ttl then
      local at = tonumber(finished) + ttl
      if at < INT64 and at >= -INT64 then redis.call('ZADD', K.ARCHIVED_EXPIRY, score(at), id) end
    end
  end
  if not is_null(doc, 'notes') then backlog_moves(id, doc, final) end
  if not is_null(doc, 'unique_key') then
    local unique = text(doc, 'unique_key')
    if unique then
      local pointer = key('jobs', 'unique', ns_token(text(doc, 'namespace')), unique)
      if redis.call('GET', pointer) == id then redis.call('DEL', pointer) end
    end
  end
  if final == 'Complete' then wake_dependents(id) end
end

-- The cascade of a job that ended without success: every Pending job that
-- waits on it, directly or not, in its namespace, is cancelled with the error
-- "<reason>: <its id>". A cascade runs in steps of bounded work, one script
-- call each, so that no call holds the server for long however many jobs
-- wait; it is kept in the store from the call that ends its first job (its
-- root) to its last step, so that one cut part way (its caller gone, the
-- server lost between two steps) is finished by whoever steps it next: its
-- caller calling again, or the workers' maintenance once its lease has run
-- out. Keys, after the prefix:
--   cascades            sorted set of cascade ids, each scored by the time
--                       (ms) until which a caller steps it (its lease)
--   cascade:<c>         hash: 'root', the root being walked, 'cursor',
--                       where the read (SSCAN) of the dependents of the
--                       walk's head goes on, and 'server', the run of the
--                       server that gave that cursor; for the cascade of a bulk
--                       cancellation, 'set_field', 'set_name' and
--                       'set_error': a job whose document's field names the
--                       set ends with the set's error, not the cascade's
--                       (cascade_set)
--   cascade:<c>:roots   list of the roots still to walk, each
--                       "<completed_at>\n<reason>\n<id>\n<namespace JSON>"
--   cascade:<c>:walk    list of the jobs the walk has reached whose
--                       dependents are still to be read, in order
--   cascade:<c>:reached list of the dependents read and not yet looked at
--   cascade:<c>:seen    set of "<namespace JSON>\n<id>": every job the walks
--                       of a namespace have reached; a root one of them
--                       reached is passed over, with all behind it
-- A walk goes breadth first through every dependent, whatever its status or
-- namespace, and cancels those Pending in the root's namespace as it reaches
-- them. A job's dependents are read only after the job was reached (and
-- ended, when it was Pending), and at each step anew: a job stored later
-- with a dependency the walk has ended is refused at its enqueue, and one
-- stored before is found.
--
-- A cursor of SSCAN is good only on the server that gave it: a server that
-- restarts (from its RDB or AOF file) or a replica that takes over lays each
-- set out anew, and a read that went on from the old cursor would miss
-- members. The cursor is kept with the run id of the server that gave it; a
-- step on another run reads the head's dependents again from the start (the
-- seen set passes those looked at before), so that a cascade cut by a
-- restart misses none.

-- The cascade's helpers are made on the first call that needs them: most
-- calls end no job without success, and each function a call makes costs
-- the server's time.
local cascade_fns
local function cascade_helpers()
  if cascade_fns then return cascade_fns end
  -- The run id of this server (INFO), read once a call.
  local run
  local function server_run()
    if not run then run = string.match(redis.call('INFO', 'server'), 'run_id:(%x+)') or '' end
    return run
  end
  -- Makes the job `id`, ended without success at `at` (text), a root of the
  -- cascade `c`, held by its caller until `lease` (ms, text), when any job
  -- waits on it. Answers whether it did.
  local function cascade_root(c, id, reason, scope, at, lease)
    if redis.call('EXISTS', K.JOB .. id .. ':dependents') == 0 then return false end
    redis.call('RPUSH', K.CASCADE .. c .. ':roots', at .. '\n' .. reason .. '\n' .. id .. '\n' .. scope)
    redis.call('ZADD', K.CASCADES, 'GT', lease, c)
    return true
  end

  -- Cancels the job `id` when it is Pending in the namespace `scope`: with
  -- the error `set[3]` (JSON) when the job's field `set[1]` is `set[2]`,
  -- else with `err`.
  local function cancel_waiting(id, scope, at, err, set)
    local doc = redis.call('GET', K.JOB .. id)
    if not doc or raw(doc, 'status') ~= '"Pending"' or raw(doc, 'namespace') ~= scope then return false end
    if set[1] and text(doc, set[1]) == set[2] then err = set[3] end
    doc = put(put(put(doc, 'status', '"Cancelled"'), 'completed_at', at), 'error', err)
    archive(id, doc, 0, 'Cancelled', at)
    return true
  end

  -- One step of the cascade `c`: `budget` units of work at most, a unit being
  -- a root taken up, a read (SSCAN) of dependents, or a dependent looked at
  -- (and cancelled). A dependent whose document cannot be read, or a
  -- dependents key of another type, is passed over, its id and the problem
  -- added to `problems`. Answers the jobs cancelled, whether the cascade is
  -- done (its keys are then gone), and the budget left.
  local function cascade_step(c, budget, problems)
    local base = K.CASCADE .. c
    local roots, walk, reached, seen = base .. ':roots', base .. ':walk', base .. ':reached', base .. ':seen'
    local state = redis.call('HMGET', base, 'root', 'cursor', 'set_field', 'set_name', 'set_error', 'server')
    local entry, cursor = state[1], state[2]
    if entry and cursor ~= '0' and state[6] ~= server_run() then cursor = '0' end
    local set = {}
    if state[3] then set = {state[3], state[4], cjson.encode(state[5])} end
    local at, err, scope
    local function take(e)
      local t, reason, id, s = string.match(e, '^([^\n]*)\n([^\n]*)\n([^\n]*)\n(.*)$')
      at, err, scope = t, cjson.encode(reason .. ': ' .. id), s
      return id
    end
    if entry then take(entry) end
    local cancelled = 0
    while budget > 0 do
      budget = budget - 1
      if not entry then
        entry = redis.call('LPOP', roots)
        if not entry then
          redis.call('DEL', base, walk, reached, seen)
          redis.call('ZREM', K.CASCADES, c)
          return cancelled, true, budget
        end
        local id = take(entry)
        if redis.call('SADD', seen, scope .. '\n' .. id) == 1 then
          redis.call('DEL', walk, reached)
          redis.call('RPUSH', walk, id)
          cursor = '0'
        else
          entry = nil
        end
      else
        -- The dependents read and not yet looked at first, then the next read.
        local d = redis.call('LPOP', reached)
        if d then
          if redis.call('SADD', seen, scope .. '\n' .. d) == 1 then
            redis.call('RPUSH', walk, d)
            local ok, done = pcall(cancel_waiting, d, scope, at, err, set)
            if not ok then
              problems[#problems + 1] = d
              problems[#problems + 1] = tostring(done)
            elseif done then
              cancelled = cancelled + 1
            end
          end
        else
          local head = redis.call('LINDEX', walk, 0)
          if not head then
            entry = nil
          else
            local r = redis.pcall('SSCAN', K.JOB .. head .. ':dependents', cursor, 'COUNT', 100)
            if r.err then
              problems[#problems + 1] = head
              problems[#problems + 1] = r.err
              cursor = '0'
            else
              if #r[2] > 0 then redis.call('RPUSH', reached, unpack(r[2])) end
              cursor = r[1]
            end
            if cursor == '0' then redis.call('LPOP', walk) end
          end
        end
      end
    end
    if entry and cursor ~= '0' then
      redis.call('HSET', base, 'root', entry, 'cursor', cursor, 'server', server_run())
    elseif entry then
      redis.call('HSET', base, 'root', entry, 'cursor', cursor)
    else
      redis.call('HDEL', base, 'root', 'cursor', 'server')
    end
    return cancelled, false, 0
  end
  -- Gives the cascade `c` the set of the bulk cancellation that starts it:
  -- the jobs whose `field` is `name` end with `error` (text).
  local function cascade_set(c, field, name, error)
    redis.call('HSET', K.CASCADE .. c, 'set_field', field, 'set_name', name, 'set_error', error)
  end
  cascade_fns = {root = cascade_root, step = cascade_step, set = cascade_set}
  return cascade_fns
end
local function cascade_root(...) return cascade_helpers().root(...) end
local function cascade_step(...) return cascade_helpers().step(...) end
local function cascade_set(...) return cascade_helpers().set(...) end

-- The requeue move: the job (in status code `prev`) back to Pending with its
-- document already rewritten as `doc`.
local function requeue(id, doc, prev, clear_claim)
  redis.call('SET', K.JOB .. id, doc)
  if prev ~= 0 then
    redis.call('SREM', K.STATUS .. prev, id)
    redis.call('SADD', K.STATUS .. '0', id)
  end
  redis.call('ZADD', pending_key(text(doc, 'queue')), score(queue_score(doc)), id)
  local debounce = text(doc, 'debounce_key')
  if debounce then
    redis.call('ZADD', key('jobs', 'debounce', ns_token(text(doc, 'namespace')), debounce), raw(doc, 'created_at'), id)
  end
  if clear_claim then
    redis.call('DEL', K.CLAIM .. id)
    redis.call('ZREM', K.CLAIM_TIMES, id)
  end
  redis.call('SREM', K.CANCEL, id)
  if raw(doc, 'notes') ~= 'null' then backlog_moves(id, doc, 'Pending') end
end
