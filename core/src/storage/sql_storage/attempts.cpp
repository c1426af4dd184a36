// Finishing, retrying and cancelling jobs on SqlStorage. Every write is one
// transaction on one connection; the bulk cancellations take a fresh
// connection for each batch (bulk_steps.hpp).
#include "sql_storage.hpp"

#include <chrono>
#include <optional>

#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/storage/bulk_progress.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
#include "kestal/storage/sql_common/finish.hpp"
#include "kestal/storage/sql_common/job_errors.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

Result<void> SqlStorage::complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                                      const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::complete_job(c, job_id, result, ns, attempt, now); });
}

Result<std::vector<std::string>> SqlStorage::complete_jobs(std::span<const CompletedJob> items,
                                                           const std::optional<std::string>& ns) {
  if (items.empty()) return std::vector<std::string>{};
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::complete_jobs(c, items, ns, now); });
}

Result<void> SqlStorage::retry_job(std::string_view job_id, std::int64_t retry_at,
                                   const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::retry_job(c, job_id, retry_at, ns, attempt, now); });
}

Result<void> SqlStorage::fail_attempt(const FailedAttempt& failed, const std::optional<std::string>& ns,
                                      const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::fail_attempt(c, failed, ns, attempt, now); });
}

Result<void> SqlStorage::hand_back_job(std::string_view job_id, std::int64_t scheduled_at,
                                       const std::optional<std::string>& ns, const Attempt& attempt) {
  const std::int64_t now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::hand_back_job(c, job_id, scheduled_at, ns, attempt, now); });
}

Result<void> SqlStorage::reschedule_job(std::string_view job_id, std::int64_t scheduled_at,
                                        const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  return with_conn(
      [&](SqlConn c) { return sql_common::reschedule_job(c, job_id, scheduled_at, ns, attempt, now); });
}

Result<bool> SqlStorage::requeue_job(std::string_view job_id, std::int64_t scheduled_at) {
  return with_conn([&](SqlConn c) { return sql_common::requeue_job(c, job_id, scheduled_at); });
}

Result<bool> SqlStorage::cancel_job(std::string_view job_id, const std::optional<std::string>& ns) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::cancel_job(c, job_id, ns, now); });
}

Result<void> SqlStorage::mark_cancelled(std::string_view job_id, const std::optional<std::string>& ns,
                                        const std::optional<Attempt>& attempt) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::mark_cancelled(c, job_id, ns, attempt, now); });
}

Result<void> SqlStorage::update_progress(std::string_view job_id, std::int32_t progress,
                                         const std::optional<std::string>& ns) {
  // Refused before a connection is taken; negative values read as huge.
  if (static_cast<std::uint32_t>(progress) > 100u)
    return std::unexpected(CoreError::other("progress must be between 0 and 100"));
  return with_conn([&](SqlConn c) { return sql_common::update_progress(c, job_id, progress, ns); });
}

Result<void> SqlStorage::record_job_error(std::string_view job_id, std::int32_t attempt, std::string_view error,
                                          const std::optional<std::string>& ns) {
  const auto now = now_ms();
  return with_conn([&](SqlConn c) { return sql_common::record_job_error(c, job_id, attempt, error, ns, now); });
}

namespace {

// The time the expiry of a maintenance pass gives the cascades of the jobs it
// ended, and those that calls cut short left: a slice like those the
// scheduler gives them after it (finish_cut_cascades()), which go on with
// what it did not finish.
constexpr std::chrono::milliseconds kExpirySlice{100};

}  // namespace

Result<std::uint64_t> SqlStorage::bulk_cancel(sql_common::BulkCancel kind, std::string_view arg, std::int64_t now,
                                              std::string_view operation) {
  // First every job of the set, in batches until one comes back short, each
  // committed on its own; then the cascades of the batches, in their order.
  // So a job of the set that waits on another job of the set ends with the
  // set's text, whatever the batch it falls in.
  //
  // On PostgreSQL a batch passes over the rows that other transactions hold
  // (a claim, another bulk cancellation, an enqueue that names the job as a
  // dependency): two bulk cancellations that lock the same rows in different
  // orders would deadlock. After a short batch one more read, in id order and
  // waiting for each row, takes what was passed over and is still Pending;
  // the rows are then taken in the same order by every such read.
  using statements::BulkLock;
  using Clock = std::chrono::steady_clock;
  std::uint64_t total = 0;
  BulkLock lock = BulkLock::SkipLocked;
  bool postgres = false;
  std::optional<Clock::duration> held;
  const std::string lease = sql_common::new_cascade_lease();
  std::vector<std::string> cascades;  // the ids of the batches' cascades, in order
  auto renewed = Clock::now();
  std::uint64_t step = 0;  // the jobs the last batch could take
  auto stopped = [&](const CoreError& e) {
    // The cascades held so far go to whoever comes next, at once.
    if (!cascades.empty())
      (void)with_conn([&](SqlConn c) { return sql_common::renew_cascades(c, cascades, lease, 0); });
    return std::unexpected(stopped_part_way(operation, total, e));
  };
  for (;;) {
    auto n = with_conn([&](SqlConn c) -> Result<std::uint64_t> {
      postgres = c.postgres();
      if (held) sql_common::between_steps(c, *held);
      if (!cascades.empty() && Clock::now() - renewed >= std::chrono::milliseconds(sql_common::kCascadeLeaseMs / 3)) {
        KESTAL_TRY(sql_common::renew_cascades(c, cascades, lease, sat_add(now_ms(), sql_common::kCascadeLeaseMs)));
        renewed = Clock::now();
      }
      KESTAL_TRY(sql_common::check_before_step("batch"));
      step = sql_common::step_jobs(c, sql_common::StepKind::Batch);
      Clock::duration took{};
      KESTAL_TRY_ASSIGN(auto got,
                        sql_common::bulk_cancel_batch(c, kind, arg, now, lock, &cascades, lease, step, &took));
      sql_common::step_took(c, sql_common::StepKind::Batch, got, took);
      held = took;
      return got;
    });
    if (!n) return stopped(n.error());
    total += *n;
    if (*n >= step) {
      lock = BulkLock::SkipLocked;
      continue;
    }
    if (!postgres || lock == BulkLock::InIdOrder) break;
    lock = BulkLock::InIdOrder;
  }
  // The cascades: this call's own, then those left to whoever comes (calls
  // cut short, their callers gone or their leases run out). The maintenance's
  // expiry spends a slice of time on them, with the walks its slice before
  // left; what it does not finish stays leased to this process, for the
  // next slice. Any other call runs each of its own as it reads it.
  const bool expiry = kind == sql_common::BulkCancel::Expired;
  auto cascaded = with_conn([&](SqlConn c) -> Result<void> {
    std::uint64_t ended = 0;
    sql_common::HeldCascades own;
    for (auto& id : cascades) {
      KESTAL_TRY_ASSIGN(auto cascade, sql_common::cascade_by_id(c, id));
      // Gone (done), or taken over by another call while this one was held up.
      if (!cascade || cascade->held.lease != lease) continue;
      if (expiry) {
        own.push_back(std::move(cascade->held));
        continue;
      }
      KESTAL_TRY(sql_common::run_cascade(c, cascade->held, now, ended));
      id.clear();
    }
    cascades.clear();
    if (!expiry) return sql_common::finish_cascades_left(c, now_ms(), ended, lease);
    auto budget = maintenance_budget(kExpirySlice);
    KESTAL_TRY(run_maintenance_cascades(c, now, own, budget));
    return {};
  });
  if (!cascaded) return stopped(cascaded.error());
  return total;
}

Result<std::uint64_t> SqlStorage::expire_pending_jobs(std::int64_t now) {
  return bulk_cancel(sql_common::BulkCancel::Expired, {}, now, "expire_pending_jobs");
}

Result<std::uint64_t> SqlStorage::revoke_task(std::string_view task_name) {
  return bulk_cancel(sql_common::BulkCancel::OfTask, task_name, now_ms(), "revoke_task");
}

Result<std::uint64_t> SqlStorage::purge_queue(std::string_view queue) {
  return bulk_cancel(sql_common::BulkCancel::InQueue, queue, now_ms(), "purge_queue");
}

}  // namespace kestal::storage
