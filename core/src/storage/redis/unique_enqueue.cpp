// The unique enqueue of RedisStorage: a job is stored only while no active
// (Pending or Running) job of its namespace holds its unique key; otherwise
// the holder comes back. The key check, the check of the dependencies and the
// write are one script, so two enqueues racing on one key store one job, and
// a dependency that ends meanwhile refuses the job or cascades to it.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/db/stop_check.hpp"
#include "job_writes.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

const Script& store_script() {
  static const auto& text =
      *new std::string(join_script(
          {lua::key_types, lua::doc_fields, lua::unique_check, lua::store_job, lua::store_dependencies,
           lua::unique_enqueue_store}));
  static const auto& s = *new Script(text);
  return s;
}

// The holder a script answered, none for nil.
Result<std::optional<Job>> holder_of(const redisReply& r, std::string_view script) {
  if (r.type == REDIS_REPLY_NIL) return std::optional<Job>{};
  if (auto refused = write_refusal(r)) return std::unexpected(std::move(*refused));
  if (r.type != REDIS_REPLY_STRING)
    return std::unexpected(CoreError::redis(fmt::format("{} answered {}", script, describe_reply(r))));
  KESTAL_TRY_ASSIGN(auto job, parse_job(std::string_view(r.str, r.len)));
  return std::optional<Job>(std::move(job));
}

}  // namespace

Result<UniqueEnqueue> RedisStorage::enqueue_unique(const NewJob& request) {
  if (!request.unique_key) {
    KESTAL_TRY_ASSIGN(auto job, insert_job(request));
    return UniqueEnqueue{std::move(job), false};
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string unique = keys_.unique(request.namespace_, *request.unique_key);
  const std::string job_prefix = keys_.job_prefix();
  const std::string pending(job_status_name(JobStatus::Pending));
  const std::string running(job_status_name(JobStatus::Running));

  // An active holder is answered whatever the job depends on: the script
  // looks at the dependencies only when it stores the job.
  Job job = Job::create(request);
  std::vector<std::string> args = {keys_.status_set(JobStatus::Pending), keys_.key({"jobs", "all"}), job_prefix,
                                   keys_.key({"jobs", "expiry"}), pending, running, keys_.archived("")};
  const Job* one[] = {&job};
  const std::vector<std::string>* deps[] = {&request.depends_on};
  append_job_writes(args, keys_, one, deps, true);
  auto r = eval(*conn, store_script(), {unique}, args);
  // A stop that cut the wait for the answer leaves the job stored or not
  // (its key may have had a holder already): the caller is told how to tell.
  if (!r && r.error().kind() == CoreError::Kind::Interrupted && !db::stopped_with_nothing_stored(r.error()))
    return std::unexpected(r.error().with_more_text(fmt::format("; {}", stored_job_hint(job.id))));
  if (!r) return std::unexpected(std::move(r.error()));
  KESTAL_TRY_ASSIGN(auto held, holder_of(**r, "unique_enqueue_store"));
  if (held) return UniqueEnqueue{std::move(*held), true};
  return UniqueEnqueue{std::move(job), false};
}

}  // namespace kestal::storage::redis
