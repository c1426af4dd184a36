// A debounced enqueue collapses a burst on one key into one job: the lookup
// script finds the job to slide, the slide script moves it only while its
// document is exactly as read and unclaimed, and the insert script stores a
// new job (with its dependencies and the pending cap checked inside it) when
// there is none.
#include "debounce.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "documents.hpp"
#include "job_writes.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "redis_storage.hpp"
#include "lua_scripts.hpp"
#include "pool.hpp"
#include "script.hpp"
#include "script_replies.hpp"

namespace kestal::storage::redis {

namespace {

const Script& enqueue_script() {
  static const auto& text =
      *new std::string(join_script({lua::key_types, lua::doc_fields, lua::unique_check, lua::store_job,
                                    lua::store_dependencies, lua::debounce_prelude, lua::debounce_enqueue}));
  static const auto& s = *new Script(text);
  return s;
}

const Script& slide_script() {
  static const auto& s = *new Script(lua::debounce_slide);
  return s;
}

// The first four values of every debounce script.
std::vector<std::string> scan_args(const Keys& keys) {
  return {keys.job_prefix(), keys.key({"exec_claim", ""}), std::string(job_status_name(JobStatus::Pending)),
          fmt::format("{}", kDebounceScanLimit)};
}

// Stores `job` unless a target appeared in between (its document is answered)
// or the cap refuses it.
Result<std::optional<std::string>> insert(Connection& c, const Keys& keys, const std::string& index, const Job& job,
                                          const NewJob& request, const DebounceOptions& options) {
  std::vector<std::string> args = scan_args(keys);
  args.push_back(fmt::format("{}", options.max_pending.value_or(-1)));
  args.emplace_back(job_status_name(JobStatus::Running));
  args.push_back(keys.status_set(JobStatus::Pending));
  args.push_back(keys.key({"jobs", "all"}));
  args.push_back(keys.key({"jobs", "expiry"}));
  args.push_back(keys.archived(""));
  const Job* one[] = {&job};
  const std::vector<std::string>* deps[] = {&request.depends_on};
  append_job_writes(args, keys, one, deps, true);
  KESTAL_TRY_ASSIGN(auto r, eval(c, enqueue_script(), {index}, args));
  if (r->type == REDIS_REPLY_NIL) return std::optional<std::string>{};
  if (auto refused = write_refusal(*r)) return std::unexpected(std::move(*refused));
  if (r->type == REDIS_REPLY_STRING) return std::optional<std::string>(std::string(r->str, r->len));
  if (r->type == REDIS_REPLY_ARRAY) {
    if (r->elements >= 1 && r->element[0]->type == REDIS_REPLY_INTEGER)
      return std::unexpected(CoreError::queue_full(job.queue, r->element[0]->integer, options.max_pending.value_or(-1)));
    if (r->elements == 1 && r->element[0]->type == REDIS_REPLY_STRING && job.unique_key)
      return std::unexpected(CoreError::redis(
          fmt::format("unique key \"{}\" is already held by an active job; nothing was stored", *job.unique_key)));
    return std::unexpected(CoreError::other(fmt::format("unreadable debounced cap refusal: {}", describe_reply(*r))));
  }
  return std::unexpected(CoreError::other(fmt::format("unreadable debounced insert reply: {}", describe_reply(*r))));
}

// Slides the target read as `text`; none when it changed or was claimed since.
Result<std::optional<Job>> slide(Connection& c, const Keys& keys, const std::string& text, const NewJob& request,
                                 const DebounceOptions& options, std::int64_t due) {
  KESTAL_TRY_ASSIGN(Job target, parse_job(text));
  target.scheduled_at = std::min(sat_add(target.created_at, options.max_wait_ms), due);
  if (options.replace_payload) target.payload = request.payload;
  KESTAL_TRY_ASSIGN(auto r, eval(c, slide_script(),
                                 {keys.job(target.id), keys.queue_pending(target.queue),
                                  keys.key({"exec_claim", target.id})},
                                 {target.id, text, target.to_json(),
                                  score_text(queue_score(target.scheduled_at, target.priority))}));
  KESTAL_TRY_ASSIGN(auto slid, integer_of(*r));
  if (slid != 1) return std::optional<Job>{};
  return std::optional<Job>(std::move(target));
}

}  // namespace

Result<Job> enqueue_debounced_at(Connection& c, const Keys& keys, const NewJob& request,
                                 const DebounceOptions& options, std::int64_t now) {
  Job job = Job::create(request);
  job.created_at = now;
  job.scheduled_at = sat_add(now, options.window_ms);
  const std::string index = keys.debounce(job.namespace_, *job.debounce_key);
  // The insert script's own lookup is the lookup: one round trip finds the
  // target or stores the job (its dependencies checked only then).
  for (int attempt = 0; attempt < kDebounceSlideAttempts; ++attempt) {
    KESTAL_TRY_ASSIGN(auto target, insert(c, keys, index, job, request, options));
    if (!target) return job;
    KESTAL_TRY_ASSIGN(auto slid, slide(c, keys, *target, request, options, job.scheduled_at));
    if (slid) return std::move(*slid);
  }
  return std::unexpected(CoreError::other(fmt::format("debounced enqueue for {} lost its slide target {} times",
                                                      *job.debounce_key, kDebounceSlideAttempts)));
}

Result<Job> RedisStorage::enqueue_debounced(const NewJob& request, const DebounceOptions& options) {
  KESTAL_TRY(validate_debounce(request, options));
  const std::int64_t now = now_ms();
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return enqueue_debounced_at(*conn, keys_, request, options, now);
}

}  // namespace kestal::storage::redis
