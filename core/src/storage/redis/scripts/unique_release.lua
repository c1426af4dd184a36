-- Deletes a unique pointer only while it still names the given job.
-- KEYS[1] the unique key, ARGV[1] the job id. Answers 1 when deleted, else 0.
if redis.call('GET', KEYS[1]) == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
