// The Storage seam over Redis. Every record is a JSON document under a key
// that begins with the handle's prefix, indexed by sets and sorted sets; a
// step that must read and then write runs as a Lua script. Each operation
// checks one connection out of the handle's pool and gives it back before it
// returns, so one handle serves several threads at once.
//
// Operations that later work builds on Redis (claims, statistics, listings,
// locks, workers, breakers, unique and debounced enqueue) answer
// CoreError::Other "<operation> is not supported by the Redis backend yet".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/metric_documents.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "kestal/storage/redis/options.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::storage::redis {

class ConnectionPool;
class Connection;

// The most rows one read of metrics returns, whatever limit is asked.
inline constexpr std::int64_t kMaxMetricRows = 10000;

class RedisStorage final : public Storage {
 public:
  // Config errors as open_redis (open.hpp) describes.
  static Result<std::shared_ptr<RedisStorage>> connect(const std::string& url, const std::string& key_prefix,
                                                       const RedisOptions& options = {});
  ~RedisStorage() override;
  RedisStorage(const RedisStorage&) = delete;
  RedisStorage& operator=(const RedisStorage&) = delete;

  const Keys& keys() const { return keys_; }

  // ---- JobStore ----------------------------------------------------------------
  // Without a unique key a job is one script call; a batch is one pipeline of
  // script calls of up to kBatchChunk jobs each. A batch holding unique keys
  // is one script call, so that its key checks and writes are one unit: a key
  // held by an active job, or twice in the batch, refuses the whole batch.
  Result<Job> insert_job(const NewJob& job) override;
  Result<std::vector<Job>> enqueue_batch(std::span<const NewJob> jobs) override;
  Result<UniqueEnqueue> enqueue_unique(const NewJob& job) override;
  // One request after the other through enqueue_unique; the first error ends
  // the walk, and the jobs stored before it stay.
  Result<std::vector<Job>> enqueue_unique_batch(std::span<const NewJob> jobs) override;
  Result<Job> enqueue_debounced(const NewJob& job, const DebounceOptions& options) override;

  // Queue by queue in the given order; the first job or error ends the walk.
  // The order within a queue is the backend's own (lifo is not used).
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

  // ---- job documents, for the job-state operations ----------------------------
  // The live document; none when absent.
  Result<std::optional<Job>> load_job(std::string_view id);
  // The archived document, always with debounce_key unset; none when absent.
  Result<std::optional<Job>> load_archived_job(std::string_view id);
  // JobNotFound(id) when the live document is absent or, with a namespace,
  // belongs to another (or no) namespace.
  Result<Job> require_live_job(std::string_view id);
  Result<Job> require_visible_job(std::string_view id, const std::optional<std::string>& ns);
  // `job` carries its final status; `previous` is the status it had. One
  // MULTI/EXEC: the live document and indexes go, the archive entries come.
  Result<void> archive_job(const Job& job, JobStatus previous);
  // `job` carries status Pending and its new fields. One MULTI/EXEC back into
  // the queue's pending index; with clear_claim the execution claim goes too.
  Result<void> requeue_job(const Job& job, JobStatus previous, bool clear_claim);
  // Removes the archived job and its dependency sets (and its error list when
  // asked), then releases its unique key.
  Result<void> delete_archived_job(const Job& job, bool delete_errors);
  // Deletes the unique pointer only while it names `job_id`.
  Result<void> release_unique_key(const std::optional<std::string>& ns, std::string_view unique_key,
                                  std::string_view job_id);

  // ---- metrics and replay history ---------------------------------------------
  Result<void> record_metric(std::string_view task_name, std::string_view job_id, std::int64_t wall_time_ns,
                             std::int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns);
  // Since `since` (inclusive), newest first (ties by id), at most
  // min(limit, kMaxMetricRows); a limit below 1 reads nothing. With a
  // namespace only metrics recorded in it.
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                               const std::optional<std::string>& ns, std::int64_t limit);
  // Every metric recorded at or before `cutoff`, 500 per pass; the count.
  Result<std::uint64_t> purge_metrics(std::int64_t cutoff);
  Result<std::uint64_t> count_metrics_before(std::int64_t cutoff);
  Result<void> record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                     const std::optional<Bytes>& original_result,
                                     const std::optional<Bytes>& replay_result,
                                     const std::optional<std::string>& original_error,
                                     const std::optional<std::string>& replay_error);
  // Newest first; records recorded at one time keep their order.
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(std::string_view original_job_id);

  // Jobs per script call of a batch without unique keys.
  static constexpr std::size_t kBatchChunk = 500;

 private:
  RedisStorage(Keys keys, std::unique_ptr<ConnectionPool> pool);

  // The claim of one queue's next due job, which the dequeue walk asks queue
  // by queue.
  Result<std::optional<Job>> dequeue_from(std::string_view queue, std::int64_t now,
                                          const std::optional<std::string>& ns);
  Result<std::vector<Job>> store_jobs(std::vector<Job> jobs, std::span<const NewJob> requests);

  Keys keys_;
  std::unique_ptr<ConnectionPool> pool_;
};

}  // namespace kestal::storage::redis
