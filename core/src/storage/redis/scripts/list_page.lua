-- One bounded step of a job listing (after job_lib and zset_place): walks
-- the jobs newest first, ids descending among equal times, through the
-- ordered indexes (jobs:all for live jobs, archived:created:<code> for
-- archived ones, each scored -created_at), keeps those every filter accepts
-- and answers them, examining at most a budget of jobs. A filter with a
-- small set of its own (a status, queue or task set of at most `gather`
-- members, few beside the jobs a walk would pass over) is served by that set
-- instead, sorted here. The caller calls again from the position answered
-- until the page is full or the jobs are spent. Live and archived jobs share
-- one order, by time and id alone, so that a job that moves to the archive
-- between two calls keeps its place in the walk: it is passed once.
--
-- ARGV[1] key prefix; ARGV[2] status code or ""; ARGV[3] queue, ARGV[4]
-- task, ARGV[5] namespace, ARGV[6] metadata text, ARGV[7] error text: each
-- "=" and the value, or "" for none; ARGV[8] created_after, ARGV[9]
-- created_before (ms) or ""; ARGV[10..11] the position to continue after:
-- score (-created_at) and id, or "" "" for the top; ARGV[12] matches still
-- to skip, ARGV[13] matches still wanted, ARGV[14] the budget, ARGV[15] the
-- largest set gathered whole, ARGV[16] "1" to gather a set of that size
-- whatever the walk would cost.
-- Answers {done (1 when the jobs are spent or the page is full), matches
-- still to skip, position score, id (the last job examined; "" when none),
-- then per job kept its source (0 live, 1 archived) and its document}.
local status = tonumber(ARGV[2])
local function opt(v) if v == '' then return nil end return string.sub(v, 2) end
local queue, task, ns, meta_like, error_like = opt(ARGV[3]), opt(ARGV[4]), opt(ARGV[5]), opt(ARGV[6]), opt(ARGV[7])
local after, before = tonumber(ARGV[8]), tonumber(ARGV[9])
local pos_text, pos_id = ARGV[10], ARGV[11]
local pos = tonumber(pos_text)
local skip, want, budget, gather = tonumber(ARGV[12]), tonumber(ARGV[13]), tonumber(ARGV[14]), tonumber(ARGV[15])
local force = ARGV[16] == '1'
local NAMES = {[0] = 'Pending', 'Running', 'Complete', 'Failed', 'Dead', 'Cancelled'}

-- Whether a job (score, id) comes after the position in the listing's
-- order: newer first, then the greater id first.
local function past(score, id)
  if not pos then return true end
  if score ~= pos then return score > pos end
  return less(id, pos_id)
end

-- The score bounds of the walk: nothing newer than created_before, nothing
-- older than created_after.
local low = before and -before or nil
local high = after and -after or nil

-- A walker over one ordered index: next() answers score, score text and id
-- of the next job in the listing's order, or nil. Ranks ascend with the
-- score and, among equal scores, with the id; a group of equal scores is
-- read from its top rank down.
local function walker(zkey)
  local w = {buf = {}, i = 1, start = 0, g0 = 0, cur = -1, chunk = math.min(math.max(want + skip, 16), 256)}
  local first = low
  if pos and (not first or pos >= first) then
    -- The group of the position's time: only the ids below the position's.
    local at, g0, after_group = place(zkey, pos, pos_id)
    w.start = after_group
    w.g0, w.cur = g0, at - 1
  elseif first then
    w.start = count_below(zkey, first, false)
  end

  local function push_reversed(items, from, to)
    for k = to, from, -2 do
      w.buf[#w.buf + 1] = {tonumber(items[k]), items[k], items[k - 1]}
    end
  end

  local function refill()
    w.buf, w.i = {}, 1
    if w.cur >= w.g0 then
      local from = math.max(w.g0, w.cur - w.chunk + 1)
      local items = redis.call('ZRANGE', zkey, from, w.cur, 'WITHSCORES')
      push_reversed(items, 1, #items)
      w.cur = from - 1
      return
    end
    if w.done then return end
    local items = redis.call('ZRANGE', zkey, w.start, w.start + w.chunk - 1, 'WITHSCORES')
    local n = #items / 2
    if n < w.chunk then w.done = true end
    -- Whole groups of equal scores, each reversed; the last one may go on
    -- past the chunk.
    local k = 1
    while k <= #items do
      local s = items[k + 1]
      local e = k
      while e + 2 <= #items and items[e + 3] == s do e = e + 2 end
      if high and tonumber(s) > high then
        w.done, w.cur = true, w.g0 - 1
        return
      end
      if e + 1 == #items and not w.done then
        local group_end = count_below(zkey, tonumber(s), true) - 1
        local rank = w.start + (e - 1) / 2
        if group_end > rank then
          w.g0, w.cur = w.start + (k - 1) / 2, group_end
          w.start = group_end + 1
          return
        end
      end
      push_reversed(items, k, e + 1)
      k = e + 2
    end
    w.start = w.start + n
  end

  function w.next()
    while w.i > #w.buf do
      if w.cur < w.g0 and w.done then return nil end
      refill()
      if #w.buf == 0 and w.cur < w.g0 and w.done then return nil end
    end
    local e = w.buf[w.i]
    w.i = w.i + 1
    if high and e[1] > high then
      w.buf, w.done, w.cur = {}, true, w.g0 - 1
      return nil
    end
    return e[1], e[2], e[3]
  end
  return w
end

-- The jobs of a small set, in the listing's order: each member's score and
-- rank in the first of `zkeys` that holds it (the rank orders equal scores
-- by id, as the index does).
local function gathered(set, zkeys)
  local list = {}
  for _, id in ipairs(redis.call('SMEMBERS', set)) do
    for z, zkey in ipairs(zkeys) do
      local s = redis.call('ZSCORE', zkey, id)
      if s then
        local score = tonumber(s)
        if (not low or score >= low) and (not high or score <= high) and past(score, id) then
          list[#list + 1] = {score, redis.call('ZRANK', zkey, id), s, id, z}
        end
        break
      end
    end
  end
  table.sort(list, function(a, b)
    if a[1] ~= b[1] then return a[1] < b[1] end
    if a[5] == b[5] then return a[2] > b[2] end
    return less(b[4], a[4])
  end)
  local g = {i = 1}
  function g.next()
    local e = list[g.i]
    if not e then return nil end
    g.i = g.i + 1
    return e[1], e[3], e[4]
  end
  return g
end

-- The smallest of `sets` when reading it whole is worth it: it holds at
-- most `gather` members and either the caller asks for it (a walk did not
-- fill the page within its budget) or the walk would likely pass over more
-- jobs than the set holds (the page's share of the `total` jobs indexed, if
-- the set's jobs were spread evenly, four times over).
local function smallest(sets, total)
  local best, size
  for _, set in ipairs(sets) do
    local n = redis.call('SCARD', set)
    if n <= gather and (not size or n < size) then best, size = set, n end
  end
  if best and (force or size * size <= 4 * (skip + want) * total) then return best end
  return nil
end

-- The sources: each yields jobs in the listing's order, with the sets a job
-- must be in and where its document lives.
local sources = {}
local function add(src, iter, sets, doc_prefix, task_in_doc)
  local s = {src = src, iter = iter, sets = sets, doc = doc_prefix, task_in_doc = task_in_doc}
  s.score, s.text, s.id = iter.next()
  sources[#sources + 1] = s
end

local archived_codes = {}
if status then
  if status >= 2 and status <= 5 then archived_codes = {status} end
else
  archived_codes = {2, 3, 4, 5}
end

if not status or status < 2 or status > 5 then
  local sets = {}
  if status then sets[#sets + 1] = K.STATUS .. status end
  if queue then sets[#sets + 1] = K.BY_QUEUE .. queue end
  if task then sets[#sets + 1] = K.BY_TASK .. task end
  local small = smallest(sets, redis.call('ZCARD', K.ALL))
  local iter = small and gathered(small, {K.ALL}) or walker(K.ALL)
  add(0, iter, sets, K.JOB, false)
end
if #archived_codes > 0 then
  local queue_set = queue and K.ARCHIVED_QUEUE .. queue or nil
  local candidates = {}
  if #archived_codes == 1 then candidates[1] = K.ARCHIVED_STATUS .. archived_codes[1] end
  if queue_set then candidates[#candidates + 1] = queue_set end
  local zkeys, total = {}, 0
  for _, code in ipairs(archived_codes) do
    zkeys[#zkeys + 1] = K.ARCHIVED .. 'created:' .. code
    total = total + redis.call('ZCARD', zkeys[#zkeys])
  end
  local small = smallest(candidates, total)
  if small then
    add(1, gathered(small, zkeys), {queue_set}, K.ARCHIVED, true)
  else
    for k, code in ipairs(archived_codes) do
      add(1, walker(zkeys[k]), {K.ARCHIVED_STATUS .. code, queue_set}, K.ARCHIVED, true)
    end
  end
end

-- Whether a text field of the document holds `needle` (a field that is null
-- or absent holds nothing).
local function contains(doc, name, needle)
  if not needle then return true end
  if is_null(doc, name) then return false end
  local ok, value = pcall(text, doc, name)
  return ok and value ~= nil and string.find(value, needle, 1, true) ~= nil
end

local function accepted(s, id)
  for _, set in ipairs(s.sets) do
    if redis.call('SISMEMBER', set, id) == 0 then return nil end
  end
  local doc = redis.call('GET', s.doc .. id)
  if not doc then return nil end
  if status and raw(doc, 'status') ~= '"' .. (NAMES[status] or '') .. '"' then return nil end
  if s.task_in_doc and task and text(doc, 'task_name') ~= task then return nil end
  if ns and (is_null(doc, 'namespace') or text(doc, 'namespace') ~= ns) then return nil end
  if not contains(doc, 'metadata', meta_like) or not contains(doc, 'error', error_like) then return nil end
  return doc
end

local out = {'0', '', '', ''}
local examined = 0
while want > 0 do
  -- The next job of all the sources: the newest, then the greatest id.
  local best
  for _, s in ipairs(sources) do
    if s.score and (not best or s.score < best.score or (s.score == best.score and less(best.id, s.id))) then
      best = s
    end
  end
  if not best then
    out[1] = '1'
    break
  end
  if examined >= budget then break end
  examined = examined + 1
  local score, score_text, id = best.score, best.text, best.id
  out[3], out[4] = score_text, id
  best.score, best.text, best.id = best.iter.next()
  local doc = accepted(best, id)
  if doc then
    if skip > 0 then
      skip = skip - 1
    else
      out[#out + 1] = tostring(best.src)
      out[#out + 1] = doc
      want = want - 1
    end
  end
end
if want == 0 then out[1] = '1' end
out[2] = string.format('%d', skip)
return out
