-- Follows store_job: stores one new Pending job together with commands of
-- the caller's (the removal of what the job comes from), only while KEYS[1]
-- still holds exactly ARGV[1], the text the caller read and decided on, and
-- only when every key the call writes holds the type written there, or
-- nothing: otherwise nothing is written.
--
-- ARGV: [1] the text, [2] the Pending status set, [3] the all-jobs index,
-- [4] the job key prefix, [5] the expiry index, [6] the number of values
-- the commands take, then the commands, each as its number of words
-- followed by them (DEL, SREM, SADD, ZREM or ZADD); then the job as
-- store_job lays it out.
-- Answers 1 when all ran, 0 when KEYS[1] held something else or nothing, or
-- a refusal of run_plan, or {"bad_arguments", position}.
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end

local WANTED = {SREM = 'set', SADD = 'set', ZREM = 'zset', ZADD = 'zset'}
local commands = {}
local i, last = 7, 6 + (tonumber(ARGV[6]) or 0)
while i <= last do
  local n = tonumber(ARGV[i])
  if not n or i + n > last then return {'bad_arguments', i} end
  local words = {unpack(ARGV, i + 1, i + n)}
  local foreign = WANTED[words[1]] and foreign_type(words[2], WANTED[words[1]])
  if foreign then return foreign end
  commands[#commands + 1] = words
  i = i + n + 1
end

local plan, after = plan_jobs(last + 1, ARGV[2], ARGV[3], ARGV[4], ARGV[5])
if not plan or after ~= #ARGV + 1 then return {'bad_arguments', after} end
local failed = run_plan(plan)
if failed then return failed end
for _, words in ipairs(commands) do redis.call(unpack(words)) end
return 1
