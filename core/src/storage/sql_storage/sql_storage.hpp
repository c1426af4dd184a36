// The Storage seam over either SQL dialect: one implementation for SQLite and
// PostgreSQL, written over sql_common::SqlConn. Each operation checks one
// connection out of the backend's pool for its own duration (with_conn) and
// gives it back before it could need another one; the dialect branches only
// where the two backends behave differently.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "kestal/common/fork.hpp"
#include "kestal/storage/postgres/storage.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"
#include "kestal/storage/sqlite/storage.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::storage {

// A typical method wraps its arguments in a lambda, passes it to with_conn and returns what a
// sql_common function answers. Capturing by reference works because with_conn runs the lambda
// before it returns. Steps that must see the same state belong in one lambda: two with_conn calls
// may get two different connections, and other writers can come in between.
class SqlStorage final : public Storage {
 public:
  // The constructor used decides the dialect. The backend is taken by value and moved in, so code
  // that also wants its pool has to fetch it first, as open_sqlite_shared does.
  explicit SqlStorage(SqliteStorage backend) : backend_(std::move(backend)) {}
  explicit SqlStorage(PostgresStorage backend) : backend_(std::move(backend)) {}

  // The variant has two alternatives, so false means SQLite.
  bool postgres() const { return std::holds_alternative<PostgresStorage>(backend_); }

  // Lets a caller find out beforehand whether this database can store a text.
  Result<void> check_text(std::string_view text, std::string_view what) const override;

  // ---- JobStore ----------------------------------------------------------------
  Result<Job> insert_job(const NewJob& job) override;
  // The span is a view, so the jobs must outlive the call. One Result covers the batch, so an
  // error does not say which job caused it except through its message.
  Result<std::vector<Job>> enqueue_batch(std::span<const NewJob> jobs) override;
  Result<UniqueEnqueue> enqueue_unique(const NewJob& job) override;
  // Returns plain Job values, not one UniqueEnqueue for each as the single form above does.
  Result<std::vector<Job>> enqueue_unique_batch(std::span<const NewJob> jobs) override;
  Result<Job> enqueue_debounced(const NewJob& job, const DebounceOptions& options) override;

  // There are three outcomes: an error, a success with no job, and a job. An idle poll gives the
  // second and should not be handled as a failure. The time is the caller's, so one poll can use
  // the same instant throughout.
  Result<std::optional<Job>> dequeue(std::span<const std::string> queues, std::int64_t now,
                                     const std::optional<std::string>& ns, const LifoQueues& lifo) override;
  // The limit is unsigned here, unlike the signed limits of the listings. A negative number passed
  // by mistake does not stay below 1: -1 turns into 18446744073709551615.
  Result<std::vector<Job>> claim_batch(std::span<const std::string> queues, std::int64_t now,
                                       const std::optional<std::string>& ns, std::uint64_t limit,
                                       const LifoQueues& lifo) override;
  Result<LeasedJobs> claim_leased(std::span<const std::string> queues, std::int64_t now,
                                  const std::optional<std::string>& ns, std::uint64_t limit, const LifoQueues& lifo,
                                  std::string_view owner, bool single) override;
  // Returns a bare number instead of a Result, so it has no way to report a database failure.
  std::size_t claims_side_by_side() const override;

  // An unknown id is a success with an empty optional. Test the Result first and the optional
  // second.
  Result<std::optional<Job>> get_job(std::string_view id, const std::optional<std::string>& ns) override;
  Result<QueueStats> stats(const std::optional<std::string>& ns) override;
  // Takes one queue name, where stats above spans the queues and stats_all_queues below splits its
  // answer by queue.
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

  // A shorthand that packs status, queue, task name and namespace into a JobFilter; callers with
  // other conditions build the filter themselves and use list_jobs_filtered.
  Result<std::vector<Job>> list_jobs(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                     std::optional<std::string> task_name, std::int64_t limit, std::int64_t offset,
                                     const std::optional<std::string>& ns) override;
  Result<std::vector<Job>> list_jobs_filtered(const JobFilter& filter, std::int64_t limit,
                                              std::int64_t offset) override;
  // Continues after the value and id of a row the caller has seen, rather than after a number of
  // rows. With an offset of 50, removing one earlier row shifts the list and the next page misses
  // a job; a cursor is not moved by that. The id tells apart rows that have the same value.
  Result<std::vector<Job>> list_jobs_after(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                           std::optional<std::string> task_name, std::int64_t limit,
                                           const std::optional<KeysetCursor>& cursor,
                                           const std::optional<std::string>& ns) override;
  Result<std::vector<Job>> list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit,
                                                    const std::optional<KeysetCursor>& cursor) override;
  Result<std::vector<Job>> list_archived(std::int64_t limit, std::int64_t offset,
                                         const std::optional<std::string>& ns) override;
  // The cursor form of list_archived, to be preferred for long walks because the database need not
  // count past the rows already read.
  Result<std::vector<Job>> list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                               const std::optional<std::string>& ns) override;

  // ---- SchemaStore -------------------------------------------------------------
  Result<schema::MigrationReport> migrate() override;
  Result<bool> is_migrated() override;

  // ---- ReaperStore -------------------------------------------------------------
  Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) override;
  // Take care with the two layers of a Result<bool>: testing the Result itself asks whether the
  // call succeeded, and the bool inside says whether the lock was obtained. Code that tests the
  // outer layer alone would take a refusal for a lock.
  Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) override;
  Result<std::vector<std::string>> reap_dead_workers() override;
  // The caller picks the cutoff, so the same instant can be used for this list and for the calls
  // that follow from it.
  Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) override;
  // Accepts the list that list_live_workers returns. If that call failed there is an error to
  // handle; passing an empty list in its place would say something different.
  Result<std::uint64_t> reap_ephemeral_subscriptions(std::span<const std::string> live_worker_ids) override;

  // ---- BreakerStore ------------------------------------------------------------
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) override;
  // Writes the state it is given. get_circuit_breaker and this method use separate checkouts, so a
  // change made elsewhere between the two would be overwritten; a change that depends on the
  // current state belongs in update_circuit_breaker.
  Result<void> save_circuit_breaker(const CircuitBreakerState& state) override;

  // ---- ExecutionClaimStore, AttemptStore, DeadLetterStore, StepRowStore -----------
  // (execution_claims.cpp, attempts.cpp, dead_letters.cpp, step_rows.cpp)
  Result<std::optional<std::int64_t>> claim_execution(std::string_view job_id, std::string_view owner) override;
  // The error speaks for the whole call. What happened to a single job shows in the optionals
  // inside the vector, so go through them even after a success.
  Result<std::vector<std::optional<std::int64_t>>> claim_executions(std::span<const std::string> job_ids,
                                                                    std::string_view owner) override;
  // expected_owner comes before new_owner. Both are string views, so a swapped call compiles.
  Result<std::optional<std::int64_t>> reclaim_execution(std::string_view job_id, std::string_view expected_owner,
                                                        std::string_view new_owner) override;
  Result<void> clear_execution_claim(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<std::uint64_t> purge_execution_claims(std::int64_t cutoff) override;
  // The attempt is required here, whereas complete_job, retry_job and their neighbours accept a
  // call without one.
  Result<bool> check_fence(std::string_view job_id, const Attempt& attempt,
                           const std::optional<std::string>& ns) override;
  Result<std::vector<std::pair<Job, std::string>>> list_orphaned_claims(
      std::span<const std::string> live_worker_ids, const std::optional<std::string>& ns) override;
  // The limit is a size_t, so the warning about negative numbers at claim_batch applies here as
  // well.
  Result<std::vector<OwnedClaim>> list_claims_of(std::string_view owner, std::int64_t since,
                                                 const std::optional<std::string>& ns, std::size_t limit) override;
  Result<std::vector<Job>> list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) override;
  Result<bool> request_cancel(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<bool> is_cancel_requested(std::string_view job_id, const std::optional<std::string>& ns) override;

  // An absent result and an empty one are different inputs, as are an absent attempt and a given
  // one. A worker that reports on its own run has an attempt to pass.
  Result<void> complete_job(std::string_view job_id, const std::optional<Bytes>& result,
                            const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  // One namespace serves the whole batch, so jobs from different namespaces need separate calls.
  Result<std::vector<std::string>> complete_jobs(std::span<const CompletedJob> items,
                                                 const std::optional<std::string>& ns) override;
  Result<void> retry_job(std::string_view job_id, std::int64_t retry_at, const std::optional<std::string>& ns,
                         const std::optional<Attempt>& attempt) override;
  Result<void> fail_attempt(const FailedAttempt& failed, const std::optional<std::string>& ns,
                            const std::optional<Attempt>& attempt) override;
  // Requires the attempt, unlike retry_job and reschedule_job, whose signatures are otherwise
  // close to this one.
  Result<void> hand_back_job(std::string_view job_id, std::int64_t scheduled_at, const std::optional<std::string>& ns,
                             const Attempt& attempt) override;
  Result<void> reschedule_job(std::string_view job_id, std::int64_t scheduled_at,
                              const std::optional<std::string>& ns, const std::optional<Attempt>& attempt) override;
  // Takes neither a namespace nor an attempt, so the job id alone selects the job.
  Result<bool> requeue_job(std::string_view job_id, std::int64_t scheduled_at) override;
  Result<bool> cancel_job(std::string_view job_id, const std::optional<std::string>& ns) override;
  Result<void> mark_cancelled(std::string_view job_id, const std::optional<std::string>& ns,
                              const std::optional<Attempt>& attempt) override;
  Result<void> update_progress(std::string_view job_id, std::int32_t progress,
                               const std::optional<std::string>& ns) override;
  Result<void> record_job_error(std::string_view job_id, std::int32_t attempt, std::string_view error,
                                const std::optional<std::string>& ns) override;
  // This call, revoke_task and purge_queue go through bulk_cancel and can fail part way. An error
  // therefore does not mean that nothing was changed.
  Result<std::uint64_t> expire_pending_jobs(std::int64_t now) override;
  Result<std::uint64_t> revoke_task(std::string_view task_name) override;
  Result<std::uint64_t> purge_queue(std::string_view queue) override;
  // Time-limited work meant to be called again: walks that do not fit into the budget are kept in
  // carried_, and the next slice takes them up where they stopped. A caller should expect a large
  // cascade to need several calls.
  Result<CutCascades> finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) override;

  Result<void> move_to_dead_letter(const Job& job, std::string_view error, const std::optional<std::string>& metadata,
                                   bool shed, const std::optional<Attempt>& attempt) override;
  Result<std::string> retry_dead(std::string_view entry_id, const std::optional<std::string>& ns) override;
  Result<bool> delete_dead(std::string_view entry_id, const std::optional<std::string>& ns) override;
  Result<std::uint64_t> purge_dead_by_task(std::string_view task_name) override;
  Result<std::vector<DeadJobEntry>> dead_letters(std::int64_t limit, std::int64_t offset,
                                                 const std::optional<std::string>& ns) override;
  // Pages by cursor where dead_letters above pages by offset, with the same trade-off as in the
  // job listings.
  Result<std::vector<DeadJobEntry>> dead_letters_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) override;
  Result<std::vector<DeadJobEntry>> dead_letters_by_task(std::string_view task_name, std::int64_t limit,
                                                         std::int64_t offset,
                                                         const std::optional<std::string>& ns) override;
  Result<std::vector<DeadJobEntry>> dead_letters_for_auto_retry(std::int64_t cutoff, std::int32_t max_dlq_retries,
                                                                const std::optional<std::string>& ns,
                                                                std::span<const std::string> queues,
                                                                std::int64_t limit) override;

  Result<std::vector<StoredStep>> load_steps(std::string_view job_id, const std::optional<std::string>& ns) override;
  // As with the locks, false is an answer and not an error, so both layers have to be read.
  Result<bool> record_step(const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                           const std::optional<std::string>& ns) override;
  Result<SleepCommit> record_sleep_step(const StepWrite& write, const Attempt& attempt, std::int64_t wake_at,
                                        const StepLimits& limits, const std::optional<std::string>& ns) override;
  // ==== Operational tables, history, periodic tasks and pub/sub ================
  // (implemented in history.cpp, queue_control.cpp, locks_workers.cpp,
  // periodic.cpp and topics.cpp beside this file)

  // ---- BreakerStore: the locked read-modify-write --------------------------------
  Result<std::optional<CircuitBreakerState>> update_circuit_breaker(std::string_view task_name,
                                                                    const Change& change) override;

  // ---- HistoryStore ------------------------------------------------------------
  Result<std::uint64_t> archive_old_jobs(std::int64_t cutoff) override;
  // This and the purges below return how many rows the batch accounted for. The methods with a
  // cutoff parameter judge by age against a moment chosen by the caller; the two TTL methods take
  // the current time instead.
  Result<std::uint64_t> purge_dead_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_dead_no_ttl_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_dead_ttl_batch(std::int64_t now) override;
  Result<std::uint64_t> purge_task_logs_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_metrics_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_job_errors_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_no_ttl_batch(std::int64_t cutoff) override;
  Result<std::uint64_t> purge_completed_ttl_batch(std::int64_t now) override;
  // Uses one connection for its whole count and takes the time from the caller, so a preview can
  // be given the same moment as the purge that follows it.
  Result<RetentionCounts> dry_run_retention(const RetentionCutoffs& cutoffs, std::int64_t now) override;
  // Has no time parameter: the line is stamped when it is written, not when the logged event
  // happened.
  Result<void> write_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                              std::string_view message, const std::optional<std::string>& extra,
                              const std::optional<std::string>& ns) override;
  // The limit is cut to kMaxHistoryReadRows, so a caller that asks for more gets a shorter list
  // with no sign that it was cut. The same goes for query_task_logs and get_metrics.
  Result<std::vector<LogEntry>> get_task_logs(std::string_view job_id, const std::optional<std::string>& ns,
                                              std::int64_t limit) override;
  Result<std::vector<LogEntry>> query_task_logs(const std::optional<std::string>& task_name,
                                                const std::optional<std::string>& level, std::int64_t since,
                                                std::int64_t limit, const std::optional<std::string>& ns) override;
  // The duration is in nanoseconds and the memory in bytes, and both are passed on without
  // conversion. The time of the record is read here.
  Result<void> record_metric(std::string_view task_name, std::string_view job_id, std::int64_t wall_time_ns,
                             std::int64_t memory_bytes, bool succeeded, const std::optional<std::string>& ns) override;
  Result<std::vector<MetricEntry>> get_metrics(const std::optional<std::string>& task_name, std::int64_t since,
                                               const std::optional<std::string>& ns, std::int64_t limit) override;
  // The results and errors are optional, so a run without one is recorded as having none, not as
  // having an empty one.
  Result<void> record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                     const std::optional<Bytes>& original_result,
                                     const std::optional<Bytes>& replay_result,
                                     const std::optional<std::string>& original_error,
                                     const std::optional<std::string>& replay_error) override;
  Result<std::vector<ReplayHistoryEntry>> get_replay_history(std::string_view original_job_id) override;

  // ---- QueueControlStore -------------------------------------------------------
  Result<void> pause_queue(std::string_view queue_name) override;
  Result<void> resume_queue(std::string_view queue_name) override;
  Result<std::vector<std::string>> list_paused_queues() override;
  // Reports a refusal as false inside a successful Result and takes no time from the caller; the
  // implementation reads the clock itself.
  Result<bool> acquire_rate_token(std::string_view key, double capacity, double refill_rate) override;
  Result<std::vector<CircuitBreakerState>> list_circuit_breakers() override;
  Result<std::optional<std::string>> get_setting(std::string_view key) override;
  // Replaces without looking at the present value. When the new value is worked out from the old
  // one, use set_setting_if, or a change made between reading and writing is lost.
  Result<void> set_setting(std::string_view key, std::string_view value) override;
  Result<std::map<std::string, std::string>> list_settings() override;
  Result<bool> delete_setting(std::string_view key) override;
  Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                              std::string_view value) override;

  // ---- LockStore ---------------------------------------------------------------
  Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) override;
  // Returns what the row says, including its expiry time, and does not compare that with the
  // clock; the caller decides whether the lock is still current.
  Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) override;
  Result<std::uint64_t> reap_expired_locks(std::int64_t now) override;

  // ---- WorkerStore -------------------------------------------------------------
  Result<void> register_worker(const WorkerRegistration& registration) override;
  // The health text is optional, so a heartbeat can be sent without one.
  Result<void> worker_heartbeat(std::string_view worker_id,
                                const std::optional<std::string>& resource_health) override;
  Result<void> set_worker_status(std::string_view worker_id, bool draining) override;
  Result<void> unregister_worker(std::string_view worker_id) override;
  Result<std::vector<WorkerInfo>> list_workers() override;

  // ---- PeriodicStore -----------------------------------------------------------
  Result<void> register_periodic(const PeriodicEntry& entry) override;
  Result<std::vector<PeriodicEntry>> list_periodic() override;
  Result<bool> delete_periodic(std::string_view name) override;
  Result<bool> set_periodic_enabled(std::string_view name, bool enabled) override;
  // Finding a schedule due does not reserve it. Another process can read the same entry, which is
  // why taking the run is a separate call, claim_periodic_run.
  Result<DueSchedules> due_periodic_tasks(std::int64_t now) override;
  Result<void> update_periodic_schedule(std::string_view name, std::int64_t last_run, std::int64_t next_run) override;
  Result<bool> claim_periodic_run(std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                  std::int64_t next_run) override;

  // ---- TopicStore --------------------------------------------------------------
  Result<void> declare_topic(std::string_view name, TopicMode mode, std::optional<std::int64_t> retention_ms) override;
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
  // The idempotency key sits between the topic and the payload, and is a string view like the
  // topic, so check the order at the call.
  Result<TopicMessage> append_topic_message_once(std::string_view topic, std::string_view idempotency_key,
                                                 const Bytes& payload, const std::optional<std::string>& metadata,
                                                 const std::optional<std::string>& notes,
                                                 std::optional<std::int64_t> expires_at) override;
  Result<std::vector<TopicMessage>> read_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                        std::int64_t limit) override;
  Result<bool> ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                std::string_view cursor) override;
  // limit, visibility_ms and now are three integers of the same type with different meanings: a
  // row count, a length of time and a moment.
  Result<std::vector<LeasedMessage>> lease_topic_messages(std::string_view topic, std::string_view subscription_name,
                                                          std::int64_t limit, std::int64_t visibility_ms,
                                                          std::int64_t now) override;
  // The lease is optional: a caller that got the message through lease_topic_messages can name the
  // lease it holds, and others can leave it out.
  Result<bool> ack_message(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                           std::optional<std::int32_t> lease) override;
  Result<bool> nack_message(std::string_view topic, std::string_view subscription_name, std::string_view message_id,
                            std::optional<std::int32_t> lease) override;
  Result<std::vector<SubscriptionBacklog>> topic_backlog_stats() override;
  Result<std::vector<SubscriptionLag>> topic_log_stats() override;
  // The moment comes first and the row limit second. Both are 64-bit integers, so a swapped call
  // would compile.
  Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit) override;
  // ==== end of the operational block ============================================

  // (Further families: one block each, in the order of Storage's bases.)

 private:
  // purge_queue, revoke_task and expire_pending_jobs (`operation` names the
  // call in the error of one that fails part way).
  Result<std::uint64_t> bulk_cancel(sql_common::BulkCancel kind, std::string_view arg, std::int64_t now,
                                    std::string_view operation);
  // Runs `body(SqlConn)` on one connection checked out for the call; a pool
  // that has none free in time answers CoreError::Pool without running it.
  // The body must not check out a second connection.
  template <class F>
  auto with_conn(F&& body) const -> std::invoke_result_t<F, sql_common::SqlConn> {
    // std::visit compiles this lambda for both backends. The return type is written out because
    // the two return statements have different types, an std::unexpected and whatever body
    // returns, so it could not be deduced.
    return std::visit(
        [&](const auto& b) -> std::invoke_result_t<F, sql_common::SqlConn> {
          // This local owns the checkout. It lives until body has returned, so what body returns
          // must own its data and not point into the connection or a row still being read.
          auto c = b.conn();
          // Nothing has run when this returns, so a caller that tries again cannot repeat work
          // half done. Since an std::unexpected is returned, body has to return a Result, even if
          // it has no value to give.
          if (!c) return std::unexpected(std::move(c.error()));
          // The first star unwraps the checkout result and the second reaches the connection
          // inside it. Wrapping that in a SqlConn gives body the same parameter type for both
          // dialects.
          return body(sql_common::SqlConn(**c));
        },
        backend_);
  }

  // SQLite: the queues whose last claim found work. Their next claim goes
  // straight to the write transaction; the others are probed first with a
  // read, so that an idle poll never takes the write lock. Each process keeps
  // its own: a child of fork() starts with none.
  struct DueHints {
    // Needed because threads that share this storage can claim at the same time, and an
    // unordered_set must not be changed while another thread reads it.
    std::mutex mutex;
    // An entry is a hint about speed and not a record of work. A missing one costs an extra read;
    // an outdated one costs a write transaction that finds nothing.
    std::unordered_set<std::string> busy;  // protected by mutex; queue and namespace
  };
  // Const does not mean that nothing changes here: due_hints_ is a shared pointer, and constness
  // of the storage does not reach what it points to. That lets these two be used from const
  // methods.
  bool probe_first(std::string_view queue, const std::optional<std::string>& ns) const;
  // To be told the outcome of a claim in both cases: a queue found empty has to lose its entry, or
  // it would go on skipping the probe.
  void claimed(std::string_view queue, const std::optional<std::string>& ns, bool found) const;

  // The cascades a maintenance slice ran out of its time in, still leased to
  // this process: the next slice goes on with their walks, rather than from
  // their roots (a walk taken up again passes all it ended before). Each
  // process keeps its own: a child of fork() starts with none.
  // With them, where the sweep for jobs left waiting on an ended job goes on
  // (sql_common::sweep_orphans()).
  struct CarriedCascades {
    // Guards both fields below, so a slice that reads or replaces them has to hold it.
    std::mutex mutex;
    sql_common::HeldCascades held;  // protected by mutex
    std::string orphans_after;      // protected by mutex
  };
  // Returns by value, so a slice gets walks of its own and no reference into the guarded state.
  // What it does not finish has to be given back through carry_cascades, or the next slice has
  // nothing to continue from.
  sql_common::HeldCascades take_carried_cascades() const;
  // Takes the walks by value, so the caller can move them in and keeps no part of them.
  void carry_cascades(sql_common::HeldCascades held) const;
  // One page of that sweep on `c`: the cascades it started, to run.
  Result<sql_common::HeldCascades> sweep_orphans(sql_common::SqlConn c, std::int64_t now) const;
  // A maintenance slice of `slice` (or the steps a test set).
  static sql_common::CascadeBudget maintenance_budget(std::chrono::milliseconds slice);
  // A maintenance slice on `c`: the walks carried from the slice before,
  // `own` (the caller's, taken), then the cascades left to whoever comes,
  // within `budget`; what is not done is carried to the next. `*left`, when
  // given, says whether any is left. Returns the jobs ended.
  Result<std::uint64_t> run_maintenance_cascades(sql_common::SqlConn c, std::int64_t now,
                                                 sql_common::HeldCascades& own, sql_common::CascadeBudget& budget,
                                                 bool* left = nullptr);

  // Set by the constructor and the source of the connections used in with_conn. Code that depends
  // on the dialect should ask postgres() instead of testing the variant again.
  std::variant<SqliteStorage, PostgresStorage> backend_;
  // The initialiser runs in both constructors, so the pointer is set on PostgreSQL too, where the
  // hints have no use. The state contains a mutex, which can be neither copied nor moved; behind a
  // pointer it does not stop the storage from being moved.
  std::shared_ptr<ProcessLocal<DueHints>> due_hints_ = std::make_shared<ProcessLocal<DueHints>>();
  // Separate from due_hints_, with its own mutex, so claiming jobs and running maintenance do not
  // wait for each other here.
  std::shared_ptr<ProcessLocal<CarriedCascades>> carried_ = std::make_shared<ProcessLocal<CarriedCascades>>();
};

}  // namespace kestal::storage
