// Building the Redis handle, the lookups and moves of job documents, and the
// operations that Redis does not serve yet.
#include "kestal/storage/redis/redis_storage.hpp"

#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/redis/open.hpp"
#include "kestal/storage/redis/url.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "script.hpp"

namespace kestal::storage {

Result<std::shared_ptr<Storage>> open_redis(const std::string& url, const redis::RedisOptions& options,
                                            const std::string& key_prefix) {
  KESTAL_TRY_ASSIGN(auto s, redis::RedisStorage::connect(url, key_prefix, options));
  return std::shared_ptr<Storage>(std::move(s));
}

}  // namespace kestal::storage

namespace kestal::storage::redis {

namespace {

template <class T>
Result<T> not_yet(std::string_view operation) {
  return std::unexpected(CoreError::other(fmt::format("{} is not supported by the Redis backend yet", operation)));
}

const Script& unique_release_script() {
  static const Script s(lua::unique_release);
  return s;
}

}  // namespace

RedisStorage::RedisStorage(Keys keys, std::unique_ptr<ConnectionPool> pool)
    : keys_(std::move(keys)), pool_(std::move(pool)) {}

RedisStorage::~RedisStorage() = default;

Result<std::shared_ptr<RedisStorage>> RedisStorage::connect(const std::string& url, const std::string& key_prefix,
                                                            const RedisOptions& options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) return std::unexpected(CoreError::config("Redis connection error: " + parsed.error()));
  auto pool = std::make_unique<ConnectionPool>(std::move(*parsed), options);
  auto conn = pool->open_new();
  if (!conn) return std::unexpected(CoreError::config("Redis connection error: " + conn.error()));
  auto pong = (*conn)->raw({"PING"});
  if (!pong) return std::unexpected(CoreError::config("Redis ping failed: " + pong.error().text()));
  auto text = text_of(**pong);
  if (!text) return std::unexpected(CoreError::config("Redis ping failed: " + text.error().text()));
  // The checked connection is the pool's first idle one.
  {
    ConnectionPool::Lease keep(pool.get(), std::move(*conn));
  }
  return std::shared_ptr<RedisStorage>(new RedisStorage(Keys(key_prefix), std::move(pool)));
}

// ---- lookups -------------------------------------------------------------------

Result<std::optional<Job>> RedisStorage::get_job(std::string_view id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Both documents in one round trip; the live one wins.
  KESTAL_TRY_ASSIGN(auto replies, conn->pipeline({{"GET", keys_.job(id)}, {"GET", keys_.archived(id)}}));
  KESTAL_TRY_ASSIGN(auto live, optional_text_of(*replies[0]));
  std::optional<Job> job;
  if (live) {
    KESTAL_TRY_ASSIGN(job, parse_job(*live));
  } else {
    KESTAL_TRY_ASSIGN(auto archived, optional_text_of(*replies[1]));
    if (!archived) return std::optional<Job>{};
    KESTAL_TRY_ASSIGN(job, parse_job(*archived));
    job->debounce_key.reset();
  }
  if (ns && job->namespace_ != ns) return std::optional<Job>{};
  return job;
}

Result<std::optional<Job>> RedisStorage::load_job(std::string_view id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return load_live(*conn, keys_, id);
}

Result<std::optional<Job>> RedisStorage::load_archived_job(std::string_view id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return load_archived(*conn, keys_, id);
}

Result<Job> RedisStorage::require_live_job(std::string_view id) { return require_visible_job(id, std::nullopt); }

Result<Job> RedisStorage::require_visible_job(std::string_view id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto job, load_job(id));
  if (!job || (ns && job->namespace_ != ns)) return std::unexpected(CoreError::job_not_found(std::string(id)));
  return std::move(*job);
}

// ---- moves ---------------------------------------------------------------------

Result<void> RedisStorage::archive_job(const Job& job, JobStatus previous) {
  const std::string json = job.to_json();
  std::vector<Command> cmds;
  queue_archive_moves(cmds, keys_, job, previous, json, now_ms());
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return run_transaction(*conn, std::move(cmds));
}

Result<void> RedisStorage::requeue_job(const Job& job, JobStatus previous, bool clear_claim) {
  const std::string json = job.to_json();
  std::vector<Command> cmds;
  queue_requeue_moves(cmds, keys_, job, previous, json, clear_claim);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return run_transaction(*conn, std::move(cmds));
}

Result<void> RedisStorage::delete_archived_job(const Job& job, bool delete_errors) {
  const std::string& id = job.id;
  std::vector<Command> cmds = {
      {"DEL", keys_.archived(id)},
      {"SREM", keys_.archived_status_set(job.status), id},
      {"SREM", keys_.archived_by_queue(job.queue), id},
      {"ZREM", keys_.key({"archived", "all"}), id},
      {"ZREM", keys_.key({"archived", "expiry"}), id},
      {"DEL", keys_.depends_on(id)},
      {"DEL", keys_.dependents(id)},
  };
  if (delete_errors) cmds.push_back({"DEL", keys_.key({"job_errors", id})});
  {
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    KESTAL_TRY(run_pipeline(*conn, cmds));
  }
  if (job.unique_key) return release_unique_key(job.namespace_, *job.unique_key, id);
  return {};
}

Result<void> RedisStorage::release_unique_key(const std::optional<std::string>& ns, std::string_view unique_key,
                                              std::string_view job_id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(eval(*conn, unique_release_script(), {keys_.unique(ns, unique_key)}, {std::string(job_id)}));
  return {};
}

// ---- routing over later operations ---------------------------------------------

Result<std::optional<Job>> RedisStorage::dequeue(std::span<const std::string> queues, std::int64_t now,
                                                 const std::optional<std::string>& ns, const LifoQueues&) {
  for (const auto& queue : queues) {
    auto one = dequeue_from(queue, now, ns);
    if (!one || *one) return one;
  }
  return std::optional<Job>{};
}

Result<std::vector<Job>> RedisStorage::enqueue_unique_batch(std::span<const NewJob> requests) {
  std::vector<Job> out;
  out.reserve(requests.size());
  for (const auto& r : requests) {
    KESTAL_TRY_ASSIGN(auto one, enqueue_unique(r));
    out.push_back(std::move(one.job));
  }
  return out;
}

// ---- not served on Redis yet ---------------------------------------------------
Result<std::optional<Job>> RedisStorage::dequeue_from(std::string_view, std::int64_t,
                                                      const std::optional<std::string>&) {
  return not_yet<std::optional<Job>>("dequeue");
}
Result<UniqueEnqueue> RedisStorage::enqueue_unique(const NewJob&) { return not_yet<UniqueEnqueue>("enqueue_unique"); }
Result<Job> RedisStorage::enqueue_debounced(const NewJob&, const DebounceOptions&) {
  return not_yet<Job>("enqueue_debounced");
}
Result<std::vector<Job>> RedisStorage::claim_batch(std::span<const std::string>, std::int64_t,
                                                   const std::optional<std::string>&, std::uint64_t,
                                                   const LifoQueues&) {
  return not_yet<std::vector<Job>>("claim_batch");
}
Result<std::vector<std::string>> RedisStorage::get_dependencies(std::string_view, const std::optional<std::string>&) {
  return not_yet<std::vector<std::string>>("get_dependencies");
}
Result<std::vector<std::string>> RedisStorage::get_dependents(std::string_view, const std::optional<std::string>&) {
  return not_yet<std::vector<std::string>>("get_dependents");
}
Result<std::vector<JobError>> RedisStorage::get_job_errors(std::string_view, const std::optional<std::string>&) {
  return not_yet<std::vector<JobError>>("get_job_errors");
}
Result<std::uint64_t> RedisStorage::reap_ephemeral_subscriptions(std::span<const std::string>) {
  return not_yet<std::uint64_t>("reap_ephemeral_subscriptions");
}
Result<std::uint64_t> RedisStorage::archive_old_jobs(std::int64_t) { return not_yet<std::uint64_t>("archive_old_jobs"); }
Result<std::uint64_t> RedisStorage::purge_dead_batch(std::int64_t) { return not_yet<std::uint64_t>("purge_dead_batch"); }
Result<std::uint64_t> RedisStorage::purge_dead_no_ttl_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_dead_no_ttl_batch");
}
Result<std::uint64_t> RedisStorage::purge_dead_ttl_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_dead_ttl_batch");
}
Result<std::uint64_t> RedisStorage::purge_task_logs_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_task_logs_batch");
}
Result<std::uint64_t> RedisStorage::purge_metrics_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_metrics_batch");
}
Result<std::uint64_t> RedisStorage::purge_job_errors_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_job_errors_batch");
}
Result<std::uint64_t> RedisStorage::purge_completed_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_completed_batch");
}
Result<std::uint64_t> RedisStorage::purge_completed_no_ttl_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_completed_no_ttl_batch");
}
Result<std::uint64_t> RedisStorage::purge_completed_ttl_batch(std::int64_t) {
  return not_yet<std::uint64_t>("purge_completed_ttl_batch");
}
Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs&, std::int64_t) {
  return not_yet<RetentionCounts>("dry_run_retention");
}
Result<void> RedisStorage::write_task_log(std::string_view, std::string_view, std::string_view, std::string_view,
                                          const std::optional<std::string>&, const std::optional<std::string>&) {
  return not_yet<void>("write_task_log");
}
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(std::string_view, const std::optional<std::string>&,
                                                          std::int64_t) {
  return not_yet<std::vector<LogEntry>>("get_task_logs");
}
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>&,
                                                            const std::optional<std::string>&, std::int64_t,
                                                            std::int64_t, const std::optional<std::string>&) {
  return not_yet<std::vector<LogEntry>>("query_task_logs");
}
Result<void> RedisStorage::declare_topic(std::string_view, TopicMode, std::optional<std::int64_t>) {
  return not_yet<void>("declare_topic");
}
Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(std::string_view) {
  return not_yet<std::optional<DeclaredTopic>>("get_topic");
}
Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() {
  return not_yet<std::vector<DeclaredTopic>>("list_declared_topics");
}
Result<void> RedisStorage::register_subscription(const SubEntry&) { return not_yet<void>("register_subscription"); }
Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() {
  return not_yet<std::vector<SubEntry>>("list_subscriptions");
}
Result<std::vector<SubEntry>> RedisStorage::list_active_subscriptions(std::string_view) {
  return not_yet<std::vector<SubEntry>>("list_active_subscriptions");
}
Result<bool> RedisStorage::set_subscription_active(std::string_view, std::string_view, bool) {
  return not_yet<bool>("set_subscription_active");
}
Result<bool> RedisStorage::unsubscribe(std::string_view, std::string_view) { return not_yet<bool>("unsubscribe"); }
Result<TopicMessage> RedisStorage::append_topic_message(std::string_view, const Bytes&,
                                                        const std::optional<std::string>&,
                                                        const std::optional<std::string>&,
                                                        std::optional<std::int64_t>) {
  return not_yet<TopicMessage>("append_topic_message");
}
Result<TopicMessage> RedisStorage::append_topic_message_once(std::string_view, std::string_view, const Bytes&,
                                                             const std::optional<std::string>&,
                                                             const std::optional<std::string>&,
                                                             std::optional<std::int64_t>) {
  return not_yet<TopicMessage>("append_topic_message_once");
}
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(std::string_view, std::string_view,
                                                                    std::int64_t) {
  return not_yet<std::vector<TopicMessage>>("read_topic_messages");
}
Result<bool> RedisStorage::ack_topic_cursor(std::string_view, std::string_view, std::string_view) {
  return not_yet<bool>("ack_topic_cursor");
}
Result<std::vector<LeasedMessage>> RedisStorage::lease_topic_messages(std::string_view, std::string_view,
                                                                      std::int64_t, std::int64_t, std::int64_t) {
  return not_yet<std::vector<LeasedMessage>>("lease_topic_messages");
}
Result<bool> RedisStorage::ack_message(std::string_view, std::string_view, std::string_view,
                                       std::optional<std::int32_t>) {
  return not_yet<bool>("ack_message");
}
Result<bool> RedisStorage::nack_message(std::string_view, std::string_view, std::string_view,
                                        std::optional<std::int32_t>) {
  return not_yet<bool>("nack_message");
}
Result<std::vector<SubscriptionBacklog>> RedisStorage::topic_backlog_stats() {
  return not_yet<std::vector<SubscriptionBacklog>>("topic_backlog_stats");
}
Result<std::vector<SubscriptionLag>> RedisStorage::topic_log_stats() {
  return not_yet<std::vector<SubscriptionLag>>("topic_log_stats");
}
Result<std::uint64_t> RedisStorage::purge_topic_messages(std::int64_t, std::int64_t) {
  return not_yet<std::uint64_t>("purge_topic_messages");
}

// The attempt lifecycle is not served on Redis yet: each operation says so.
Result<std::optional<std::int64_t>> RedisStorage::claim_execution(std::string_view, std::string_view) { return not_yet<std::optional<std::int64_t>>("claim_execution"); }
Result<std::vector<std::optional<std::int64_t>>> RedisStorage::claim_executions(std::span<const std::string>, std::string_view) { return not_yet<std::vector<std::optional<std::int64_t>>>("claim_executions"); }
Result<std::optional<std::int64_t>> RedisStorage::reclaim_execution(std::string_view, std::string_view, std::string_view) { return not_yet<std::optional<std::int64_t>>("reclaim_execution"); }
Result<void> RedisStorage::clear_execution_claim(std::string_view, const std::optional<std::string>&) { return not_yet<void>("clear_execution_claim"); }
Result<std::uint64_t> RedisStorage::purge_execution_claims(std::int64_t) { return not_yet<std::uint64_t>("purge_execution_claims"); }
Result<bool> RedisStorage::check_fence(std::string_view, const Attempt&, const std::optional<std::string>&) { return not_yet<bool>("check_fence"); }
Result<std::vector<std::pair<Job, std::string>>> RedisStorage::list_orphaned_claims(std::span<const std::string>, const std::optional<std::string>&) { return not_yet<std::vector<std::pair<Job, std::string>>>("list_orphaned_claims"); }
Result<std::vector<Job>> RedisStorage::list_timed_out_jobs(std::int64_t, const std::optional<std::string>&) { return not_yet<std::vector<Job>>("list_timed_out_jobs"); }
Result<bool> RedisStorage::request_cancel(std::string_view, const std::optional<std::string>&) { return not_yet<bool>("request_cancel"); }
Result<bool> RedisStorage::is_cancel_requested(std::string_view, const std::optional<std::string>&) { return not_yet<bool>("is_cancel_requested"); }
Result<void> RedisStorage::complete_job(std::string_view, const std::optional<Bytes>&, const std::optional<std::string>&, const std::optional<Attempt>&) { return not_yet<void>("complete_job"); }
Result<std::vector<std::string>> RedisStorage::complete_jobs(std::span<const CompletedJob>, const std::optional<std::string>&) { return not_yet<std::vector<std::string>>("complete_jobs"); }
Result<void> RedisStorage::retry_job(std::string_view, std::int64_t, const std::optional<std::string>&, const std::optional<Attempt>&) { return not_yet<void>("retry_job"); }
Result<void> RedisStorage::reschedule_job(std::string_view, std::int64_t, const std::optional<std::string>&, const std::optional<Attempt>&) { return not_yet<void>("reschedule_job"); }
Result<bool> RedisStorage::requeue_job(std::string_view, std::int64_t) { return not_yet<bool>("requeue_job"); }
Result<bool> RedisStorage::cancel_job(std::string_view, const std::optional<std::string>&) { return not_yet<bool>("cancel_job"); }
Result<void> RedisStorage::mark_cancelled(std::string_view, const std::optional<std::string>&, const std::optional<Attempt>&) { return not_yet<void>("mark_cancelled"); }
Result<void> RedisStorage::update_progress(std::string_view, std::int32_t, const std::optional<std::string>&) { return not_yet<void>("update_progress"); }
Result<void> RedisStorage::record_job_error(std::string_view, std::int32_t, std::string_view, const std::optional<std::string>&) { return not_yet<void>("record_job_error"); }
Result<std::uint64_t> RedisStorage::expire_pending_jobs(std::int64_t) { return not_yet<std::uint64_t>("expire_pending_jobs"); }
Result<std::uint64_t> RedisStorage::revoke_task(std::string_view) { return not_yet<std::uint64_t>("revoke_task"); }
Result<std::uint64_t> RedisStorage::purge_queue(std::string_view) { return not_yet<std::uint64_t>("purge_queue"); }
Result<void> RedisStorage::move_to_dead_letter(const Job&, std::string_view, const std::optional<std::string>&, bool, const std::optional<Attempt>&) { return not_yet<void>("move_to_dead_letter"); }
Result<std::string> RedisStorage::retry_dead(std::string_view, const std::optional<std::string>&) { return not_yet<std::string>("retry_dead"); }
Result<bool> RedisStorage::delete_dead(std::string_view, const std::optional<std::string>&) { return not_yet<bool>("delete_dead"); }
Result<std::uint64_t> RedisStorage::purge_dead_by_task(std::string_view) { return not_yet<std::uint64_t>("purge_dead_by_task"); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(std::int64_t, std::int64_t, const std::optional<std::string>&) { return not_yet<std::vector<DeadJobEntry>>("dead_letters"); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(std::int64_t, const std::optional<KeysetCursor>&, const std::optional<std::string>&) { return not_yet<std::vector<DeadJobEntry>>("dead_letters_after"); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view, std::int64_t, std::int64_t, const std::optional<std::string>&) { return not_yet<std::vector<DeadJobEntry>>("dead_letters_by_task"); }
Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_for_auto_retry(std::int64_t, std::int32_t, const std::optional<std::string>&, std::span<const std::string>, std::int64_t) { return not_yet<std::vector<DeadJobEntry>>("dead_letters_for_auto_retry"); }
Result<std::vector<StoredStep>> RedisStorage::load_steps(std::string_view, const std::optional<std::string>&) { return not_yet<std::vector<StoredStep>>("load_steps"); }
Result<bool> RedisStorage::record_step(const StepWrite&, const Attempt&, const StepLimits&, const std::optional<std::string>&) { return not_yet<bool>("record_step"); }
Result<SleepCommit> RedisStorage::record_sleep_step(const StepWrite&, const Attempt&, std::int64_t, const StepLimits&, const std::optional<std::string>&) { return not_yet<SleepCommit>("record_sleep_step"); }
// Redis keeps no schema: a store is always current, and migrating applies nothing.
Result<schema::MigrationReport> RedisStorage::migrate() { return schema::MigrationReport{}; }
Result<bool> RedisStorage::is_migrated() { return true; }

}  // namespace kestal::storage::redis
