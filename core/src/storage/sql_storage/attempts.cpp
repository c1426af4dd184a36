// Finishing, retrying and cancelling jobs on SqlStorage. Every write is one
// transaction on one connection; the bulk cancellations take a fresh
// connection for each batch of 500.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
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

// Batches until one comes back short; each batch commits on its own.
template <class Batch>
Result<std::uint64_t> in_batches(Batch&& batch) {
  std::uint64_t total = 0;
  for (;;) {
    KESTAL_TRY_ASSIGN(const std::uint64_t n, batch());
    total += n;
    if (n < static_cast<std::uint64_t>(statements::kJobMaintenanceBatch)) return total;
  }
}

}  // namespace

Result<std::uint64_t> SqlStorage::expire_pending_jobs(std::int64_t now) {
  return in_batches([&] {
    return with_conn(
        [&](SqlConn c) { return sql_common::bulk_cancel_batch(c, sql_common::BulkCancel::Expired, {}, now); });
  });
}

Result<std::uint64_t> SqlStorage::revoke_task(std::string_view task_name) {
  const auto now = now_ms();
  return in_batches([&] {
    return with_conn(
        [&](SqlConn c) { return sql_common::bulk_cancel_batch(c, sql_common::BulkCancel::OfTask, task_name, now); });
  });
}

Result<std::uint64_t> SqlStorage::purge_queue(std::string_view queue) {
  const auto now = now_ms();
  return in_batches([&] {
    return with_conn(
        [&](SqlConn c) { return sql_common::bulk_cancel_batch(c, sql_common::BulkCancel::InQueue, queue, now); });
  });
}

}  // namespace kestal::storage
