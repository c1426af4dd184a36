-- Follows unique_check: the active holder of a unique key, or nil.
-- KEYS[1] the unique key; ARGV[1] the job key prefix, ARGV[2] "Pending",
-- ARGV[3] "Running".
local held, failed = unique_holder(KEYS[1], ARGV[1], ARGV[2], ARGV[3])
return failed or held or false
