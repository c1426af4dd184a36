-- Follows doc_fields, unique_check, store_job and store_dependencies: stores
-- a new Pending job that holds a unique key, unless an active job took the
-- key first (its document is answered then and nothing is written) or one of
-- its dependencies refuses it.
--
-- KEYS[1] the unique key. ARGV: [1] the Pending status set, [2] the all-jobs
-- index, [3] the job key prefix, [4] the expiry index, [5] "Pending", [6]
-- "Running", [7] the archived job key prefix; then the job as store_job lays
-- it out (one job, whose unique key is KEYS[1]).
-- Answers nil when stored, else the holder's document, or a refusal of
-- unique_holder, dependency_refusal or run_plan (nothing written), or
-- {"bad_arguments", position}.
local held, failed = unique_holder(KEYS[1], ARGV[3], ARGV[5], ARGV[6])
if failed then return failed end
if held then return held end

local plan, after = plan_jobs(8, ARGV[1], ARGV[2], ARGV[3], ARGV[4])
if not plan or after ~= #ARGV + 1 then return {'bad_arguments', after} end
local refused = dependencies_refusal(plan.jobs, {}, ARGV[3], ARGV[7])
if refused then return refused end
return run_plan(plan) or false
