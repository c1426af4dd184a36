// The Storage seam over Redis, the backend's own view of it. Callers outside
// the backend hold it as a Storage (open_redis, kestal/storage/redis/open.hpp);
// what is declared here beyond the seam (job documents, metrics, retention
// counts) serves the backend's own operation files.
//
// Every record is a JSON document under a key that begins with the handle's
// prefix, indexed by sets and sorted sets; a step that must read and then
// write runs as a Lua script. Each operation checks one connection out of the
// handle's pool and gives it back before it returns, so one handle serves
// several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/fork.hpp"

#include "kestal/model/metric_documents.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "kestal/storage/redis/link.hpp"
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
  // The handle's pool and key prefix, shared with the stores kept beside the
  // backend's records (link.hpp).
  RedisLink link() const { return RedisLink(pool_, keys_.prefix()); }

  // ---- JobStore ----------------------------------------------------------------
  // A job is one script call; a batch is one call of up to kBatchChunk jobs,
  // or one MULTI/EXEC transaction of such calls, stored whole or not at all
  // (a connection that ends before EXEC stores nothing). A unique key held by
  // an active job, or twice in the batch, refuses the whole batch; so does a
  // key the jobs' indexes go to that holds another type, which is named.
  Result<Job> insert_job(const NewJob& job) override;
  Result<std::vector<Job>> enqueue_batch(std::span<const NewJob> jobs) override;
  Result<UniqueEnqueue> enqueue_unique(const NewJob& job) override;
  // Stores the new jobs whole or not at all, as the plain batch does: one
  // call, or a transaction whose calls check every job's key before any call
  // writes (sent again while dependencies of new jobs are to be checked).
  Result<std::vector<Job>> enqueue_unique_batch(std::span<const NewJob> jobs) override;
  Result<Job> enqueue_debounced(const NewJob& job, const DebounceOptions& options) override;

  // Queue by queue in the given order; the first job or error ends the walk.
  // The order within a queue is the backend's own (lifo is not used).
  Result<std::optional<Job>> dequeue(std::span<const std::string> queues, std::int64_t now,
                                     const std::optional<std::string>& ns, const LifoQueues& lifo) override;
  Result<std::vector<Job>> claim_batch(std::span<const std::string> queues, std::int64_t now,
                                       const std::optional<std::string>& ns, std::uint64_t limit,
                                       const LifoQueues& lifo) override;
  Result<LeasedJobs> claim_leased(std::span<const std::string> queues, std::int64_t now,
                                  const std::optional<std::string>& ns, std::uint64_t limit, const LifoQueues& lifo,
                                  std::string_view owner, bool single) override;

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

  // Breaker changes are compare-and-set on the stored document, retried while
  // another handle changed it in between, so no concurrent change is lost.
  Result<std::optional<CircuitBreakerState>> update_circuit_breaker(std::string_view task_name,
                                                                    const Change& change) override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() override;

  // ---- QueueControlStore: pause, token buckets, settings -------------------------
  Result<void> pause_queue(std::string_view queue_name) override;
  Result<void> resume_queue(std::string_view queue_name) override;
  Result<std::vector<std::string>> list_paused_queues() override;
  // One script: refill, take, store. A clock behind the bucket's last refill
  // adds nothing and leaves last_refill where it was.
  Result<bool> acquire_rate_token(std::string_view key, double capacity, double refill_rate) override;
  Result<std::optional<std::string>> get_setting(std::string_view key) override;
  Result<void> set_setting(std::string_view key, std::string_view value) override;
  Result<std::map<std::string, std::string>> list_settings() override;
  Result<bool> delete_setting(std::string_view key) override;
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) override;

  // ---- LockStore -----------------------------------------------------------------
  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) override;
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) override;
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) override;

  // ---- WorkerStore ---------------------------------------------------------------
  Result<void> register_worker(const WorkerRegistration& registration) override;
  // Also puts the id back into the registry set; a worker whose hash is gone
  // (reaped) fails with CoreError::Worker and must register again.
  Result<void> worker_heartbeat(std::string_view worker_id,
                                const std::optional<std::string>& resource_health) override;
  Result<void> set_worker_status(std::string_view worker_id, bool draining) override;
  Result<void> unregister_worker(std::string_view worker_id) override;
  Result<std::vector<WorkerInfo>> list_workers() override;

  // ---- PeriodicStore -------------------------------------------------------------
  Result<void> register_periodic(const PeriodicEntry& entry) override;
  Result<std::vector<PeriodicEntry>> list_periodic() override;
  Result<bool> delete_periodic(std::string_view name) override;
  Result<bool> set_periodic_enabled(std::string_view name, bool enabled) override;
  Result<DueSchedules> due_periodic_tasks(std::int64_t now) override;
  Result<void> update_periodic_schedule(std::string_view name, std::int64_t last_run,
                                        std::int64_t next_run) override;
  Result<bool> claim_periodic_run(std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                  std::int64_t next_run) override;

  // ---- ExecutionClaimStore --------------------------------------------------------
  Result<std::optional<std::int64_t>> claim_execution(std::string_view job_id, std::string_view owner) override;
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(std::span<const std::string> job_ids, std::string_view owner) override;
  Result<std::optional<std::int64_t>> reclaim_execution(std::string_view job_id, std::string_view expected_owner, std::string_view new_owner) override;
  Result<void> clear_execution_claim(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) override;
  Result<bool> check_fence(std::string_view job_id, const Attempt& attempt, const std::optional<std::string>& ns) override;
  Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims( std::span<const std::string> live_worker_ids, const std::optional<std::string>& ns) override;
  Result<std::vector<OwnedClaim>> list_claims_of(std::string_view owner, std::int64_t since,
                                                 const std::optional<std::string>& ns, std::size_t limit) override;
  Result<std::vector<Job>> list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) override;
  Result<bool> request_cancel(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<bool> is_cancel_requested(std::string_view job_id, const std::optional<std::string>& ns) override;
  // ---- AttemptStore -------------------------------------------------------------
  Result<void> complete_job(std::string_view job_id, const std::optional<Bytes>& result, const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  Result<std::vector<std::string>> complete_jobs(std::span<const CompletedJob> items, const std::optional<std::string>& ns) override;
  Result<void> retry_job(std::string_view job_id, std::int64_t retry_at, const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  Result<void> fail_attempt(const FailedAttempt& failed, const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  Result<void> hand_back_job(std::string_view job_id, std::int64_t scheduled_at, const std::optional<std::string>& ns, const Attempt& attempt) override;
  Result<void> reschedule_job(std::string_view job_id, std::int64_t scheduled_at, const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  Result<bool> requeue_job(std::string_view job_id, std::int64_t scheduled_at) override;
  Result<bool> cancel_job(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<void> mark_cancelled(std::string_view job_id, const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  Result<void> update_progress(std::string_view job_id, std::int32_t progress, const std::optional<std::string>& ns) override;
  Result<void> record_job_error(std::string_view job_id, std::int32_t attempt, std::string_view error, const std::optional<std::string>& ns) override;
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) override;
  Result<std::uint64_t> revoke_task(std::string_view task_name) override;
  Result<std::uint64_t> purge_queue(std::string_view queue) override;
  Result<CutCascades> finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) override;
  // ---- DeadLetterStore ----------------------------------------------------------
  Result<void> move_to_dead_letter(const Job& job, std::string_view error, const std::optional<std::string>& metadata, bool shed, const std::optional<Attempt>& attempt) override;
  Result<std::string> retry_dead(std::string_view entry_id, const std::optional<std::string>& ns) override;
  Result<bool> delete_dead(std::string_view entry_id, const std::optional<std::string>& ns) override;
  Result<std::uint64_t> purge_dead_by_task(std::string_view task_name) override;
  Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) override;
  Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor, const std::optional<std::string>& ns) override;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(std::string_view task_name, std::int64_t limit, std::int64_t offset, const std::optional<std::string>& ns) override;
  Result<std::vector<DeadJobEntry>> dead_letters_for_auto_retry(std::int64_t cutoff, std::int32_t max_dlq_retries, const std::optional<std::string>& ns, std::span<const std::string> queues, std::int64_t limit) override;
  // ---- StepRowStore -------------------------------------------------------------
  Result<std::vector<StoredStep>> load_steps(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<bool> record_step(const StepWrite& write, const Attempt& attempt, const StepLimits& limits, const std::optional<std::string>& ns) override;
  Result<SleepCommit> record_sleep_step(const StepWrite& write, const Attempt& attempt, std::int64_t wake_at, const StepLimits& limits, const std::optional<std::string>& ns) override;
  // ---- SchemaStore: Redis keeps no schema, so there is nothing to migrate
  Result<schema::MigrationReport> migrate() override;
  Result<bool> is_migrated() override;

  // ---- HistoryStore -------------------------------------------------------------
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_dead_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_dead_no_ttl_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_dead_ttl_batch(std::int64_t now) override;
  Result<std::uint64_t> purge_task_logs_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_metrics_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_job_errors_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_no_ttl_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_ttl_batch(std::int64_t now) override;
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) override;
  Result<void> write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                              std::string_view message, const std::optional<std::string>& extra,
                              const std::optional<std::string>& ns) override;
  Result<std::vector<LogEntry>> get_task_logs(std::string_view job_id, const std::optional<std::string>& ns,
                                              std::int64_t limit) override;
  Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, std::int64_t since,
                                                std::int64_t limit, const std::optional<std::string>& ns) override;
  // ---- TopicStore ----------------------------------------------------------------
  // A topic's log is a stream; its entry ids ("ms-seq") are the message ids
  // and cursors. Subscription documents change only over the text they were
  // computed from, so a pause, a cursor move and a re-registration never undo
  // each other; leases and settles are scripts over the subscription's
  // delivery hash, which unsubscribing deletes and the purge keeps to the
  // entries the stream still holds. A cursor must be empty or an entry id of
  // the topic's stream. The lease of a message counts its leases to the
  // subscription.
  Result<void> declare_topic(std::string_view name, TopicMode mode,
                             std::optional<std::int64_t> retention_ms) override;
  Result<std::optional<DeclaredTopic>> get_topic(std::string_view name) override;
  Result<std::vector<DeclaredTopic>> list_declared_topics() override;
  Result<void> register_subscription(const SubEntry& subscription) override;
  Result<std::vector<SubEntry>> list_subscriptions() override;
  Result<std::vector<SubEntry>> list_active_subscriptions(std::string_view topic) override;
  Result<bool> set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                       bool active) override;
  Result<bool> unsubscribe(std::string_view topic, std::string_view subscription_name) override;
  Result<TopicMessage> append_topic_message(std::string_view topic, const Bytes& payload,
                                            const std::optional<std::string>& metadata,
                                            const std::optional<std::string>& notes,
                                            std::optional<std::int64_t> expires_at) override;
  Result<TopicMessage> append_topic_message_once(std::string_view topic, std::string_view idempotency_key,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 std::optional<std::int64_t> expires_at) override;
  Result<std::vector<TopicMessage>> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                        std::int64_t limit) override;
  Result<bool> ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                std::string_view cursor) override;
  Result<std::vector<LeasedMessage>> lease_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                          std::int64_t limit, std::int64_t visibility_ms,
                                                          std::int64_t now) override;
  Result<bool> ack_message(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                           std::optional<std::int32_t> lease) override;
  Result<bool> nack_message(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                            std::optional<std::int32_t> lease) override;
  Result<std::vector<SubscriptionBacklog>> topic_backlog_stats() override;
  Result<std::vector<SubscriptionLag>> topic_log_stats() override;
  Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit) override;

  // The next `limit` members of the sorted set `key` after the cursor, in
  // ZREVRANGE order (score descending, equal scores by member descending). A
  // cursor member that left the set continues from where it stood.
  static Result<std::vector<std::string>> keyset_page(Connection& c, const std::string& key,
                                                      const std::optional<KeysetCursor>& after, std::uint64_t limit);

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

  // ---- retention counts, for the dry run ---------------------------------------
  // Archived jobs the retention would remove: lifetimes run out before `now`,
  // and with a cutoff the jobs finished before it that have no lifetime (or
  // one that ran out); each id once.
  Result<std::uint64_t> count_archived_purgeable(const std::optional<std::int64_t>& cutoff, std::int64_t now);
  // Dead-letter entries the retention would remove (the rule of purge_dead_retention).
  Result<std::uint64_t> count_dead_purgeable(const std::optional<std::int64_t>& cutoff, std::int64_t now);
  // Task log lines logged at or before `cutoff`.
  Result<std::uint64_t> count_task_logs_before(std::int64_t cutoff);
  // Job error records that failed before `cutoff`.
  Result<std::uint64_t> count_job_errors_before(std::int64_t cutoff);

  // Jobs per script call of a batch.
  static constexpr std::size_t kBatchChunk = 500;

 private:
  RedisStorage(Keys keys, std::shared_ptr<ConnectionPool> pool);

  // The claim of one queue's next due job, which the dequeue walk asks queue
  // by queue.
  Result<std::optional<Job>> dequeue_from(std::string_view queue, std::int64_t now,
                                          const std::optional<std::string>& ns);
  // Up to `limit` due jobs of the queues, moved to Running in one script call;
  // `single` examines a fixed window per queue (the single dequeue's).
  Result<std::vector<Job>> claim_due(std::span<const std::string> queues, std::int64_t now,
                                     const std::optional<std::string>& ns, std::uint64_t limit, bool single);
  // The same, taking the execution claim of each claimed job for `owner` in
  // the same script call when one is given.
  Result<LeasedJobs> claim_due_leased(std::span<const std::string> queues, std::int64_t now,
                                      const std::optional<std::string>& ns, std::uint64_t limit, bool single,
                                      std::optional<std::string_view> owner);
  Result<std::vector<Job>> store_jobs(std::vector<Job> jobs, std::span<const NewJob> requests);
  // The answer of a unique batch of `jobs` that was stored but whose answer
  // was lost, from the receipt it left: each request's new job, or the job
  // that held its key, read again; a request whose key an earlier one
  // carries (same_as[i] != i) shares that one's job.
  Result<std::vector<Job>> unique_batch_from_receipt(std::string_view receipt, std::vector<Job> jobs,
                                                     std::span<const std::size_t> same_as);
  // The worker ids of the registry and their heartbeats (none when absent).
  Result<std::vector<std::pair<std::string, std::optional<std::int64_t>>>> worker_heartbeats(Connection& c);
  // The sorted set of the lock names by expires_at, which the reap reads.
  std::string lock_index() const;

  Keys keys_;
  std::shared_ptr<ConnectionPool> pool_;
  // Where the maintenance's sweep for jobs left waiting on an ended job goes
  // on in the Pending set (finish_cut_cascades()). Each process keeps its
  // own: a child of fork() starts from the set's start.
  struct OrphanSweep {
    std::mutex mutex;
    std::string cursor;  // protected by mutex
  };
  std::shared_ptr<ProcessLocal<OrphanSweep>> orphans_ = std::make_shared<ProcessLocal<OrphanSweep>>();
};

}  // namespace kestal::storage::redis
