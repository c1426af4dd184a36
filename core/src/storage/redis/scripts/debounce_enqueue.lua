-- Follows doc_fields, unique_check, store_job, store_dependencies and
-- debounce_prelude, which found no target: stores the new debounced job,
-- unless one of its dependencies refuses it, the queue's Pending jobs (every
-- namespace) already reach the cap, when {count} is answered, or the job's
-- unique key is held by an active job, when {"key_taken"} is answered;
-- either way nothing is written. A stored job with a unique key takes the
-- key's pointer.
--
-- KEYS[1] the debounce index. ARGV: [1..4] as the prelude, [5] max_pending
-- or -1, [6] "Running", [7] the Pending status set, [8] the all-jobs index,
-- [9] the expiry index, [10] the archived job key prefix; then the job as
-- store_job lays it out (one job, whose debounce index is KEYS[1]).
-- Answers nil when stored, or a refusal of dependency_refusal, unique_holder
-- or run_plan (nothing written), or {"bad_arguments", position}.
local STATUS = 7
local plan, after = plan_jobs(11, ARGV[STATUS], ARGV[8], ARGV[1], ARGV[9])
if not plan or after ~= #ARGV + 1 or plan.jobs.n ~= 1 or #plan.jobs.extras ~= 1 then
  return {'bad_arguments', after}
end
local refused = dependencies_refusal(plan.jobs, {}, ARGV[1], ARGV[10])
if refused then return refused end

local max_pending = tonumber(ARGV[5])
if max_pending >= 0 then
  local by_queue = plan.jobs.groups[1][3]
  local pending = redis.pcall('SINTERCARD', 2, by_queue, ARGV[STATUS])
  if type(pending) == 'table' and pending.err then
    return foreign_type(by_queue, 'set') or foreign_type(ARGV[STATUS], 'set') or {'write_failed', by_queue, pending.err}
  end
  if pending + 1 > max_pending then return {pending} end
end
local unique_key = ARGV[plan.jobs.extras[1] + 4]
if unique_key ~= '' then
  local held, failed = unique_holder(unique_key, ARGV[1], ARGV[3], ARGV[6])
  if failed then return failed end
  if held then return {'key_taken'} end
end
return run_plan(plan) or false
