// The Storage seam over either SQL dialect: one implementation for SQLite and
// PostgreSQL, written over sql_common::SqlConn. Each operation checks one
// connection out of the backend's pool for its own duration (with_conn) and
// gives it back before it could need another one; the dialect branches only
// where the two backends behave differently.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestal/storage/postgres/storage.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"
#include "kestal/storage/sqlite/storage.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::storage {

class SqlStorage final : public Storage {
 public:
  explicit SqlStorage(SqliteStorage backend) : backend_(std::move(backend)) {}
  explicit SqlStorage(PostgresStorage backend) : backend_(std::move(backend)) {}

  bool postgres() const { return std::holds_alternative<PostgresStorage>(backend_); }

  // ---- JobStore ----------------------------------------------------------------
  Result<Job> insert_job(const NewJob& job) override;
  Result<std::vector<Job>> enqueue_batch(std::span<const NewJob> jobs) override;
  Result<UniqueEnqueue> enqueue_unique(const NewJob& job) override;
  Result<std::vector<Job>> enqueue_unique_batch(std::span<const NewJob> jobs) override;
  Result<Job> enqueue_debounced(const NewJob& job, const DebounceOptions& options) override;

  Result<std::optional<Job>> dequeue(std::span<const std::string> queues, std::int64_t now,
                                     const std::optional<std::string>& ns, const LifoQueues& lifo) override;
  Result<std::vector<Job>> claim_batch(std::span<const std::string> queues, std::int64_t now,
                                       const std::optional<std::string>& ns, std::uint64_t limit,
                                       const LifoQueues& lifo) override;

  Result<std::optional<Job>> get_job(std::string_view id, const std::optional<std::string>& ns) override;
  Result<QueueStats> stats(const std::optional<std::string>& ns) override;
  Result<QueueStats> stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) override;
  Result<std::map<std::string, QueueStats>> stats_all_queues(const std::optional<std::string>& ns) override;
  Result<std::uint64_t> count_running_by_task(std::string_view task_name,
                                              const std::optional<std::string>& ns) override;
  Result<std::uint64_t> count_pending_by_queue(std::string_view queue) override;
  Result<std::vector<std::string>> get_dependencies(std::string_view job_id,
                                                    const std::optional<std::string>& ns) override;
  Result<std::vector<std::string>> get_dependents(std::string_view job_id,
                                                  const std::optional<std::string>& ns) override;
  Result<std::vector<JobError>> get_job_errors(std::string_view job_id, const std::optional<std::string>& ns) override;

  Result<std::vector<Job>> list_jobs(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                     std::optional<std::string> task_name, std::int64_t limit, std::int64_t offset,
                                     const std::optional<std::string>& ns) override;
  Result<std::vector<Job>> list_jobs_filtered(const JobFilter& filter, std::int64_t limit,
                                              std::int64_t offset) override;
  Result<std::vector<Job>> list_jobs_after(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                           std::optional<std::string> task_name, std::int64_t limit,
                                           const std::optional<KeysetCursor>& cursor,
                                           const std::optional<std::string>& ns) override;
  Result<std::vector<Job>> list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor) override;
  Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset,
                                         const std::optional<std::string>& ns) override;
  Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const std::optional<std::string>& ns) override;

  // ---- ReaperStore -------------------------------------------------------------
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) override;
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) override;
  Result<std::vector<std::string>> reap_dead_workers() override;
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) override;
  Result<std::uint64_t> reap_ephemeral_subscriptions(std::span<const std::string> live_worker_ids) override;

  // ---- BreakerStore ------------------------------------------------------------
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) override;
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) override;

  // (Further families: one block each, in the order of Storage's bases.)

 private:
  // Runs `body(SqlConn)` on one connection checked out for the call; a pool
  // that has none free in time answers CoreError::Pool without running it.
  // The body must not check out a second connection.
  template <class F>
  auto with_conn(F&& body) const -> std::invoke_result_t<F, sql_common::SqlConn> {
    return std::visit(
        [&](const auto& b) -> std::invoke_result_t<F, sql_common::SqlConn> {
          auto c = b.conn();
          if (!c) return std::unexpected(std::move(c.error()));
          return body(sql_common::SqlConn(**c));
        },
        backend_);
  }

  std::variant<SqliteStorage, PostgresStorage> backend_;
};

}  // namespace kestal::storage
