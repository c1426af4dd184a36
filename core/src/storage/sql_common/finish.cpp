#include "kestal/storage/sql_common/finish.hpp"

#include "kestal/db/transaction.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/metrics.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The Running job, read for finishing (held FOR UPDATE on PostgreSQL).
Result<std::optional<Job>> running_job(SqlConn tx, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_running_job(tx.dialect(), job_id, ns, true)));
  return st::read_first_job(rows);
}

Result<void> archive_completed(SqlConn tx, Job job, const std::optional<Bytes>& result, std::int64_t now) {
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  return archive_job(tx, job);
}

bool is_claim_lost(const CoreError& e) { return e.kind() == CoreError::Kind::ClaimLost; }

}  // namespace

Fence fence_of(std::string_view job_id, const Attempt& attempt, const std::optional<std::string>& ns) {
  return Fence{std::string(job_id), attempt.owner, attempt.number, attempt.epoch, ns};
}

Result<void> check_attempt_in_tx(SqlConn tx, std::string_view job_id, const std::optional<Attempt>& attempt,
                                 const std::optional<std::string>& ns, std::int64_t now) {
  if (!attempt) return {};
  KESTAL_TRY(check_fence_in_tx(tx, fence_of(job_id, *attempt, ns), FenceMode{.recreate = false, .lock = true}, now));
  return {};
}

Result<void> complete_job(SqlConn c, std::string_view job_id, const std::optional<Bytes>& result,
                          const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                          std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto job, running_job(tx, job_id, ns));
    if (!job) return std::unexpected(CoreError::job_not_found(std::string(job_id)));
    return archive_completed(tx, std::move(*job), result, now);
  });
}

Result<std::vector<std::string>> complete_jobs(SqlConn c, std::span<const CompletedJob> items,
                                               const std::optional<std::string>& ns, std::int64_t now) {
  if (items.empty()) return std::vector<std::string>{};
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::vector<std::string>> {
    std::vector<std::string> stale;
    for (const auto& item : items) {
      // Every check reads before anything of the item is written, so a stale
      // item leaves nothing behind and the batch goes on.
      if (auto held = check_attempt_in_tx(tx, item.job_id, item.attempt, ns, now); !held) {
        if (!is_claim_lost(held.error())) return std::unexpected(std::move(held).error());
        stale.push_back(item.job_id);
        continue;
      }
      KESTAL_TRY_ASSIGN(auto job, running_job(tx, item.job_id, ns));
      if (!job) {
        stale.push_back(item.job_id);
        continue;
      }
      NewMetric m{item.task_name, item.job_id, item.wall_time_ns, 0, true, job->namespace_};
      KESTAL_TRY(archive_completed(tx, std::move(*job), item.result, now));
      KESTAL_TRY(record_metric(tx, m, now));
    }
    return stale;
  });
}

Result<void> retry_job(SqlConn c, std::string_view job_id, std::int64_t retry_at,
                       const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                       std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    const auto number = attempt ? std::optional<std::int32_t>(attempt->number) : std::nullopt;
    KESTAL_TRY_ASSIGN(auto n, tx.execute(st::retry_job_row(tx.dialect(), job_id, retry_at, ns, number)));
    KESTAL_TRY(st::job_changed(n, job_id));
    KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), job_id)));
    return {};
  });
}

Result<void> reschedule_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at,
                            const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                            std::int64_t now) {
  if (!attempt) {
    KESTAL_TRY_ASSIGN(auto n, c.execute(st::reschedule_job_row(c.dialect(), job_id, scheduled_at, ns)));
    return st::job_changed(n, job_id);
  }
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto n,
                      tx.execute(st::reschedule_job_row(tx.dialect(), job_id, scheduled_at, ns, attempt->number)));
    return st::job_changed(n, job_id);
  });
}

Result<bool> requeue_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    KESTAL_TRY_ASSIGN(auto n, tx.execute(st::requeue_running_job(tx.dialect(), job_id, scheduled_at)));
    if (!st::requeued(n)) return false;
    KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), job_id)));
    return true;
  });
}

Result<void> update_progress(SqlConn c, std::string_view job_id, std::int32_t progress,
                             const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::set_job_progress(c.dialect(), job_id, progress, ns)));
  return st::job_changed(n, job_id);
}

}  // namespace kestal::storage::sql_common
