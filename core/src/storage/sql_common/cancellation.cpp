/*
 * Ends jobs as Cancelled, one at a time or in batches, and carries the cancellation on to the jobs
 * that depend on them. Each path archives the job and records a held cascade inside one write
 * transaction, then runs the cascade after it, so a long chain of dependents does not stretch that
 * transaction. A cascade that stops part way is left behind for a later call to take up. Requests
 * to cancel go a separate way: they set a flag that is read back later, and archive nothing here.
 */
#include "kestal/storage/sql_common/cancellation.hpp"

#include "kestal/db/transaction.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/bulk_progress.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/finish.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Without a namespace every job matches; with one, the job's own must be equal to it.
bool in_namespace(const Job& job, const std::optional<std::string>& ns) { return !ns || job.namespace_ == ns; }

// Archives `job` as Cancelled, with the cascade to the Pending jobs waiting
// on it (hold_cascade_of()).
Result<void> end_cancelled(SqlConn tx, Job job, std::int64_t now, const std::optional<std::string>& cascade_ns,
                           HeldCascades& held, FirstStep first = FirstStep::InTransaction,
                           std::uint64_t* ended = nullptr) {
  // Status and completion time are set before archive_job(), which stores the job as it stands
  // here. Any error text must already have been set by the caller.
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  KESTAL_TRY(archive_job(tx, job));
  // The cascade is recorded in the transaction that archives the job, so neither can commit
  // without the other.
  return hold_cascade_of(tx, CascadeRoot{job.id, cascade_ns}, kDependencyCancelled, now, held, first, ended);
}

// `arg` is the task or queue name and is ignored for expired jobs; `now` matters only for those.
// InQueue leaves the switch and is served by the last return.
sql::Statement bulk_read(sql::Dialect d, BulkCancel kind, std::string_view arg, std::int64_t now, st::BulkLock lock,
                         std::int64_t limit) {
  switch (kind) {
    case BulkCancel::Expired:
      return st::select_expired_pending_jobs(d, now, lock, limit);
    case BulkCancel::OfTask:
      return st::select_jobs_of_task_with_status(d, arg, JobStatus::Pending, lock, limit);
    case BulkCancel::InQueue:
      break;
  }
  return st::select_jobs_in_queue_with_status(d, arg, JobStatus::Pending, lock, limit);
}

std::string_view bulk_error(BulkCancel kind) {
  switch (kind) {
    case BulkCancel::Expired:
      return kExpired;
    case BulkCancel::OfTask:
      return kRevoked;
    case BulkCancel::InQueue:
      break;
  }
  return kPurged;
}

// The set a bulk cancellation's cascades carry: its jobs end with its text
// whoever finishes them. The expired jobs are no set of a name: a call
// again, or a worker's next expiry, ends them before it finishes the cascade.
std::optional<CascadeSet> bulk_set(BulkCancel kind, std::string_view arg) {
  switch (kind) {
    case BulkCancel::Expired:
      return std::nullopt;
    case BulkCancel::OfTask:
      return CascadeSet{CascadeSet::By::Task, std::string(arg), std::string(kRevoked)};
    case BulkCancel::InQueue:
      break;
  }
  return CascadeSet{CascadeSet::By::Queue, std::string(arg), std::string(kPurged)};
}

}  // namespace

// True means this call moved the job out of Pending. False covers a job that is missing, in
// another namespace or no longer Pending, even when the call went on to finish that job's earlier
// cascade.
Result<bool> cancel_job(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns, std::int64_t now) {
  HeldCascades held;
  std::uint64_t ended = 0;
  KESTAL_TRY_ASSIGN(const bool cancelled, c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    // Both are reset because they live outside the transaction: should the body run again, nothing
    // from an abandoned run may remain.
    held.clear();
    ended = 0;
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id_and_status(tx.dialect(), job_id, JobStatus::Pending,
                                                                          true)));
    KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
    if (!job || !in_namespace(*job, ns)) return false;
    KESTAL_TRY(end_cancelled(tx, std::move(*job), now, ns, held, FirstStep::InTransaction, &ended));
    return true;
  }));
  // The job itself is counted on top of the dependents, so the total reported on a failure covers
  // both.
  if (cancelled) ++ended;
  if (!cancelled) {
    // Cancelled before, by a call whose cascade stopped part way: this call
    // finishes it (and answers false, as for any job that is not Pending),
    // unless a live call carries it on.
    KESTAL_TRY_ASSIGN(auto left, cascade_by_id(c, job_id));
    if (!left) return false;
    // The cascade was found by id alone. Reading the job with `ns` keeps a caller from driving a
    // cascade in a namespace it did not name.
    KESTAL_TRY_ASSIGN(auto job, get_job(c, job_id, ns));
    if (!job) return false;
    KESTAL_TRY_ASSIGN(auto taken, take_cascade(c, std::move(*left), new_cascade_lease()));
    if (!taken) return false;
    held.push_back(std::move(*taken));
  }
  // The job's own cancellation has committed by now, so an error here does not undo it. The
  // cascades are released for another call, and the error carries how many jobs had ended.
  if (auto r = run_cascades(c, held, now, ended); !r) {
    leave_cascades(c, held);
    return std::unexpected(stopped_part_way("cancel_job", ended, r.error()));
  }
  return cancelled;
}

// Ends a job whatever its status, provided the attempt check passes in the same transaction. A job
// that is missing or outside `ns` is a success with nothing done. Trouble in the cascade is not
// reported, as the job's own end has already committed.
Result<void> mark_cancelled(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns,
                            const std::optional<Attempt>& attempt, std::int64_t now) {
  HeldCascades held;
  KESTAL_TRY(c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    held.clear();
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id(tx.dialect(), job_id, true)));
    KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
    if (!job || !in_namespace(*job, ns)) return {};
    job->error = std::string(kCancelledByRequest);
    // Copied before the job is moved into the call below. The cascade gets the job's own namespace
    // here, whereas cancel_job() passes on the caller's.
    auto job_ns = job->namespace_;
    return end_cancelled(tx, std::move(*job), now, job_ns, held);
  }));
  run_cascades_or_leave_them(c, held, now);
  return {};
}

Result<bool> request_cancel(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::set_job_cancel_requested(c.dialect(), job_id, ns)));
  return st::cancel_flagged(n);
}

// The query goes by id only; the namespace is applied afterwards to the state read back.
Result<bool> is_cancel_requested(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cancel_requested(c.dialect(), job_id)));
  KESTAL_TRY_ASSIGN(auto state, st::read_cancel_state(rows));
  return st::cancel_requested_for(state, ns);
}

// Runs inside the claim's transaction, so FirstStep::AfterCommit leaves the cascade's work until
// later. The caller must run what is in `held` once that transaction has committed.
Result<void> expire_at_claim_in_tx(SqlConn tx, Job job, std::int64_t now, HeldCascades& held) {
  job.error = std::string(kExpiredBeforeExecution);
  auto job_ns = job.namespace_;
  return end_cancelled(tx, std::move(job), now, job_ns, held, FirstStep::AfterCommit);
}

// All the jobs become roots of a single cascade under one lease, each with its own namespace. Must
// run in the transaction that read the jobs, so that their archiving and the cascade's record
// commit together.
Result<std::optional<HeldCascade>> finalize_jobs(SqlConn tx, std::vector<Job> jobs, std::int64_t now,
                                                 std::string_view error, std::string lease,
                                                 std::optional<CascadeSet> set) {
  std::vector<CascadeRoot> roots;
  roots.reserve(jobs.size());
  for (auto& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(error);
    roots.push_back(CascadeRoot{job.id, job.namespace_});
  }
  KESTAL_TRY(archive_jobs(tx, jobs));
  return hold_cascade_in_tx(tx, roots, kDependencyCancelled, now, std::move(lease), std::move(set));
}

// Cancels at most `limit` jobs, or bulk_step_jobs() of them when it is 0, and answers how many it
// took, dependents not included. With `held_ids` the cascade's id is handed over and the caller
// has to run it; without, it runs here before the return. In that case an error can come back
// although the batch itself is already committed.
Result<std::uint64_t> bulk_cancel_batch(SqlConn c, BulkCancel kind, std::string_view arg, std::int64_t now,
                                        st::BulkLock lock, std::vector<std::string>* held_ids,
                                        const std::string& lease, std::size_t limit,
                                        std::chrono::steady_clock::duration* held_for) {
  const auto most = static_cast<std::int64_t>(limit ? limit : bulk_step_jobs());
  std::optional<HeldCascade> held;
  auto batch = [&](SqlConn tx) -> Result<std::uint64_t> {
    // SQLite's write lock holds every row already; no order is needed.
    const auto row_lock = tx.postgres() ? lock : st::BulkLock::None;
    KESTAL_TRY_ASSIGN(auto rows, tx.query(bulk_read(tx.dialect(), kind, arg, now, row_lock, most)));
    KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
    // Counted now because the vector is moved into finalize_jobs() below.
    const auto n = static_cast<std::uint64_t>(jobs.size());
    inside_step("batch", jobs.size());
    KESTAL_TRY_ASSIGN(held, finalize_jobs(tx, std::move(jobs), now, bulk_error(kind), lease, bulk_set(kind, arg)));
    return n;
  };
  std::chrono::steady_clock::duration lock_held{};
  KESTAL_TRY_ASSIGN(const std::uint64_t n, step_transaction(c, lock_held, batch));
  if (held_for) *held_for = lock_held;
  if (!held) return n;
  if (held_ids) {
    held_ids->push_back(held->id);
    return n;
  }
  std::uint64_t cascaded = 0;
  KESTAL_TRY(run_cascade(c, *held, now, cascaded));
  return n;
}

}  // namespace kestal::storage::sql_common
