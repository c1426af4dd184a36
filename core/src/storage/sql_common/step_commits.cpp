/*
 * Commits a durable step of a running job. Both record functions open a write transaction, check
 * the attempt's fence and then hand the step to the commit functions for run or sleep steps. A
 * sleep also gives up the execution claim and moves the job to its sleeping state in that same
 * transaction.
 */
#include "kestal/storage/sql_common/step_commits.hpp"

#include "kestal/db/transaction.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/finish.hpp"
#include "kestal/storage/sql_common/steps.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The fence of a step commit; the job's namespace when it holds.
Result<std::optional<std::string>> fence_step(SqlConn tx, const StepWrite& w, const Attempt& a,
                                              const std::optional<std::string>& ns, std::int64_t now) {
  return check_fence_in_tx(tx, fence_of(w.job_id, a, ns), FenceMode{.recreate = true, .lock = true}, now);
}

}  // namespace

// A missing result counts as 0 bytes, and a size equal to the limit passes: with a limit of 100,
// 100 bytes pass and 101 fail.
Result<void> check_step_bytes(const StepWrite& write, const StepLimits& limits) {
  const std::uint64_t len = write.result ? write.result->size() : 0;
  if (len > limits.step_bytes_in_force())
    return std::unexpected(
        CoreError::step_limit_exceeded(write.step_key, "step bytes", len, limits.step_bytes_in_force()));
  return {};
}

// True means the step was already stored with the same result, false that this call inserted it.
Result<bool> record_step(SqlConn c, const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                         const std::optional<std::string>& ns, std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    // The fence comes first, so a stale attempt fails before any step is written. The step is
    // stored under the namespace the fence returns, not the caller's `ns`.
    KESTAL_TRY_ASSIGN(auto job_ns, fence_step(tx, write, attempt, ns, now));
    return commit_run_step(tx, write, job_ns, limits, now);
  });
}

Result<SleepCommit> record_sleep_step(SqlConn c, const StepWrite& write, const Attempt& attempt,
                                      std::int64_t wake_at, const StepLimits& limits,
                                      const std::optional<std::string>& ns, std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<SleepCommit> {
    KESTAL_TRY_ASSIGN(auto job_ns, fence_step(tx, write, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto commit, commit_sleep_step(tx, write, job_ns, limits, wake_at, now));
    KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), write.job_id)));
    // Uses the committed deadline and not `wake_at`: when the sleep was already stored, its first
    // deadline still holds.
    KESTAL_TRY_ASSIGN(auto n, tx.execute(st::update_sleeping_job(tx.dialect(), write.job_id, commit.deadline)));
    // Turns an update that did not move the job into an error inside the transaction, rather than
    // reporting a sleep that did not happen.
    KESTAL_TRY(st::sleep_moved(n, write.job_id));
    return commit;
  });
}

}  // namespace kestal::storage::sql_common
