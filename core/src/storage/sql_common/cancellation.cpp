#include "kestal/storage/sql_common/cancellation.hpp"

#include "kestal/db/transaction.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/finish.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

bool in_namespace(const Job& job, const std::optional<std::string>& ns) { return !ns || job.namespace_ == ns; }

// Archives `job` as Cancelled and cancels the Pending jobs waiting on it.
Result<void> end_cancelled(SqlConn tx, Job job, std::int64_t now, const std::optional<std::string>& cascade_ns) {
  job.status = JobStatus::Cancelled;
  job.completed_at = now;
  KESTAL_TRY(archive_job(tx, job));
  KESTAL_TRY(cascade_dependents_in_tx(tx, job.id, kDependencyCancelled, cascade_ns, now));
  return {};
}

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

}  // namespace

Result<bool> cancel_job(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns, std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id_and_status(tx.dialect(), job_id, JobStatus::Pending,
                                                                          true)));
    KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
    if (!job || !in_namespace(*job, ns)) return false;
    KESTAL_TRY(end_cancelled(tx, std::move(*job), now, ns));
    return true;
  });
}

Result<void> mark_cancelled(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns,
                            const std::optional<Attempt>& attempt, std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id(tx.dialect(), job_id, true)));
    KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
    if (!job || !in_namespace(*job, ns)) return {};
    job->error = std::string(kCancelledByRequest);
    auto job_ns = job->namespace_;
    return end_cancelled(tx, std::move(*job), now, job_ns);
  });
}

Result<bool> request_cancel(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::set_job_cancel_requested(c.dialect(), job_id, ns)));
  return st::cancel_flagged(n);
}

Result<bool> is_cancel_requested(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_cancel_requested(c.dialect(), job_id)));
  KESTAL_TRY_ASSIGN(auto state, st::read_cancel_state(rows));
  return st::cancel_requested_for(state, ns);
}

Result<void> expire_at_claim_in_tx(SqlConn tx, Job job, std::int64_t now) {
  job.error = std::string(kExpiredBeforeExecution);
  auto job_ns = job.namespace_;
  return end_cancelled(tx, std::move(job), now, job_ns);
}

Result<void> finalize_jobs(SqlConn tx, std::vector<Job> jobs, std::int64_t now, std::string_view error) {
  // Every job of the batch is archived with the operation's own text before
  // any cascade runs, so a job of the batch that also waits on another one is
  // not taken by that one's cascade instead.
  std::vector<CascadeRoot> roots;
  roots.reserve(jobs.size());
  for (auto& job : jobs) {
    job.status = JobStatus::Cancelled;
    job.completed_at = now;
    job.error = std::string(error);
    roots.push_back(CascadeRoot{job.id, job.namespace_});
  }
  KESTAL_TRY(archive_jobs(tx, jobs));
  KESTAL_TRY(cascade_from_roots_in_tx(tx, roots, kDependencyCancelled, now));
  return {};
}

Result<std::uint64_t> bulk_cancel_batch(SqlConn c, BulkCancel kind, std::string_view arg, std::int64_t now,
                                        st::BulkLock lock) {
  const auto limit = static_cast<std::int64_t>(bulk_step_jobs());
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::uint64_t> {
    // SQLite's write lock holds every row already; no order is needed.
    const auto held = tx.postgres() ? lock : st::BulkLock::None;
    KESTAL_TRY_ASSIGN(auto rows, tx.query(bulk_read(tx.dialect(), kind, arg, now, held, limit)));
    KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
    const auto n = static_cast<std::uint64_t>(jobs.size());
    KESTAL_TRY(finalize_jobs(tx, std::move(jobs), now, bulk_error(kind)));
    return n;
  });
}

}  // namespace kestal::storage::sql_common
