-- Runs a list of commands only while KEYS[1] still holds exactly ARGV[1], the
-- text the caller read and decided on: the move is applied to that very
-- document or not at all (a job claimed, retried or finished meanwhile, an
-- entry taken by another process).
--
-- ARGV[2..]: the commands, each as its number of arguments followed by them.
-- Answers 1 when they ran, 0 when the key held something else or nothing.
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
local i = 2
local last = #ARGV
while i <= last do
  local n = tonumber(ARGV[i])
  redis.call(unpack(ARGV, i + 1, i + n))
  i = i + n + 1
end
return 1
