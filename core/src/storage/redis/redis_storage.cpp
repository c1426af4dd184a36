// Building the Redis handle, and the lookups and moves of job documents.
#include "redis_storage.hpp"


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

Result<OpenedRedis> open_redis_shared(const std::string& url, const redis::RedisOptions& options,
                                      const std::string& key_prefix) {
  KESTAL_TRY_ASSIGN(auto s, redis::RedisStorage::connect(url, key_prefix, options));
  // Taken while s still owns the storage; the next line moves s away.
  redis::RedisLink link = s->link();
  return OpenedRedis{std::shared_ptr<Storage>(std::move(s)), std::move(link)};
}

}  // namespace kestal::storage

namespace kestal::storage::redis {

namespace {

const Script& unique_release_script() {
  static const auto& s = *new Script(lua::unique_release);
  return s;
}

}  // namespace

RedisStorage::RedisStorage(Keys keys, std::shared_ptr<ConnectionPool> pool)
    : keys_(std::move(keys)), pool_(std::move(pool)) {}

RedisStorage::~RedisStorage() = default;

// Failures past the URL parse are reported as configuration errors, since a handle that cannot
// reach its server at start is refused outright. The connection comes from open_new and not
// acquire, so a failure here bypasses the pool's outage gate and carries its own message.
Result<std::shared_ptr<RedisStorage>> RedisStorage::connect(const std::string& url, const std::string& key_prefix,
                                                            const RedisOptions& options) {
  auto parsed = parse_redis_url(url);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto pool = std::make_shared<ConnectionPool>(std::move(*parsed), options);
  auto conn = pool->open_new();
  if (!conn) return std::unexpected(CoreError::config("Redis connection error: " + conn.error().text()));
  auto pong = (*conn)->raw({"PING"});
  if (!pong) return std::unexpected(CoreError::config("Redis ping failed: " + pong.error().text()));
  // raw returns an error reply as an ordinary reply, so a successful round trip alone does not
  // prove that the server accepted the PING.
  auto text = text_of(**pong);
  if (!text) return std::unexpected(CoreError::config("Redis ping failed: " + text.error().text()));
  // The checked connection is the pool's first idle one.
  {
    // The lease gives the connection back when this block ends. That must happen before pool is
    // moved into the storage below, and it also tells the outage gate that the store was reached,
    // so a later failure to connect counts as an outage.
    ConnectionPool::Lease keep(pool.get(), std::move(*conn));
  }
  return std::shared_ptr<RedisStorage>(new RedisStorage(Keys(key_prefix), std::move(pool)));
}

// ---- lookups -------------------------------------------------------------------

Result<std::optional<Job>> RedisStorage::get_job(std::string_view id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // A malformed id is simply absent and no command is sent for it. The lease comes first, so a
  // failure to get a connection is reported even for such an id.
  if (!is_job_id(id)) return std::optional<Job>{};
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
  // A job of another namespace, or of none, looks absent when ns is given; without ns every job
  // passes.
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

// Goes through load_job alone, without the fallback to the archived document that get_job has. A
// namespace mismatch gives the same job_not_found as a missing job, so the caller cannot tell that
// the id exists elsewhere.
Result<Job> RedisStorage::require_visible_job(std::string_view id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto job, load_job(id));
  if (!job || (ns && job->namespace_ != ns)) return std::unexpected(CoreError::job_not_found(std::string(id)));
  return std::move(*job);
}

// ---- moves ---------------------------------------------------------------------

Result<void> RedisStorage::archive_job(const Job& job, JobStatus previous) {
  const std::string json = job.to_json();
  std::vector<Command> cmds;
  // The document and the commands are built before a connection is leased, so none is held during
  // serialisation. The job carries its new state, and previous tells the moves which status it is
  // leaving.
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

// The status and queue of the job passed in choose the index sets to clean, so they must be those
// it was archived under; with others, its id would stay behind in the old sets. DEL, SREM and ZREM
// do nothing for what is already gone, so repeating the call after a failure is harmless.
Result<void> RedisStorage::delete_archived_job(const Job& job, bool delete_errors) {
  const std::string& id = job.id;
  std::vector<Command> cmds = {
      {"DEL", keys_.archived(id)},
      {"SREM", keys_.archived_status_set(job.status), id},
      {"SREM", keys_.archived_by_queue(job.queue), id},
      {"ZREM", keys_.key({"archived", "all"}), id},
      {"ZREM", keys_.archived_created(job.status), id},
      {"ZREM", keys_.key({"archived", "expiry"}), id},
      {"DEL", keys_.depends_on(id)},
      {"DEL", keys_.dependents(id)},
  };
  if (delete_errors) cmds.push_back({"DEL", keys_.key({"job_errors", id})});
  {
    // The block returns this connection before release_unique_key leases its own; otherwise one
    // deletion would hold two at once.
    KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
    KESTAL_TRY(run_pipeline(*conn, cmds));
  }
  // Reached only when the pipeline succeeded, so a failed deletion leaves the unique key as it
  // was.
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
  // The order of queues is their priority: a later queue is asked only when the earlier ones had
  // no job. With queues a and b, a job in b is returned only if a yields none.
  for (const auto& queue : queues) {
    auto one = dequeue_from(queue, now, ns);
    // An error ends the search as a found job does, so a failure on one queue is not hidden by a
    // job in the next. An empty list of queues yields none.
    if (!one || *one) return one;
  }
  return std::optional<Job>{};
}

// Redis keeps no schema: a store is always current, and migrating applies
// nothing and archives nothing; the report says the store is schemaless.
Result<schema::MigrationReport> RedisStorage::migrate() {
  schema::MigrationReport report;
  report.schemaless = true;
  return report;
}
// Answered without asking the server, so it holds even while Redis is unreachable.
Result<bool> RedisStorage::is_migrated() { return true; }

}  // namespace kestal::storage::redis
