// Job error history of RedisStorage: one list `job_errors:<id>` of JobError
// documents per job, appended in order, and an index `errors:oldest` of the
// jobs that have a list, scored by their oldest record's failed_at, so that a
// retention pass reads only the lists that hold something to drop, a page of
// jobs at a time. The purge rewrites a list inside a script: records appended
// while it runs are never lost.
#include <algorithm>

#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"
#include "lua_scripts.hpp"
#include "script.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::int64_t kErrorPage = 500;

const Script& trim_script() {
  static const auto& s = *new Script(lua::job_errors_trim);
  return s;
}

std::string error_list(const Keys& keys, std::string_view job_id) { return job_error_list(keys, job_id); }
std::string error_index(const Keys& keys) { return job_error_index(keys); }

Result<JobError> parse_error(std::string_view text) {
  auto e = JobError::deserialize(text);
  if (!e) return std::unexpected(json::into_core_error(e.error()));
  return std::move(*e);
}

}  // namespace

Result<void> RedisStorage::record_job_error(std::string_view job_id, std::int32_t attempt, std::string_view error,
                                            const std::optional<std::string>& ns) {
  if (ns) {
    KESTAL_TRY_ASSIGN(auto job, get_job(job_id, ns));
    if (!job) return {};
  }
  JobError e{new_uuid(), std::string(job_id), attempt, std::string(error), now_ms()};
  std::string json;
  e.serialize(json);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // LT keeps the oldest record's time, and adds the job when it is new.
  return run_pipeline(*conn, {{"RPUSH", error_list(keys_, job_id), json},
                              {"ZADD", error_index(keys_), "LT", score_text(e.failed_at), std::string(job_id)}});
}

Result<std::vector<JobError>> RedisStorage::get_job_errors(std::string_view job_id,
                                                           const std::optional<std::string>& ns) {
  std::vector<JobError> out;
  if (ns) {
    KESTAL_TRY_ASSIGN(auto job, get_job(job_id, ns));
    if (!job) return out;
  }
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // One record per failed attempt: the list is as long as the job's retries.
  KESTAL_TRY_ASSIGN(auto r, conn->run({"LRANGE", error_list(keys_, job_id), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto items, strings_of(*r));
  out.reserve(items.size());
  for (const auto& text : items) {
    KESTAL_TRY_ASSIGN(auto e, parse_error(text));
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [](const JobError& a, const JobError& b) { return a.attempt < b.attempt; });
  return out;
}

Result<std::uint64_t> RedisStorage::purge_job_errors_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string index = error_index(keys_);
  // Jobs whose oldest record failed before the cutoff.
  KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", index, "-inf", '(' + score_text(cutoff), "LIMIT", "0",
                                            std::to_string(kErrorPage)}));
  std::vector<ScriptCall> calls;
  calls.reserve(ids.size());
  const std::string bound = std::to_string(cutoff);
  for (const auto& id : ids) calls.push_back({{error_list(keys_, id), index}, {bound, id}});
  if (calls.empty()) return std::uint64_t{0};
  KESTAL_TRY_ASSIGN(auto replies, eval_each(*conn, trim_script(), calls));
  std::uint64_t removed = 0;
  for (const auto& r : replies) {
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    removed += static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  }
  return removed;
}

Result<std::uint64_t> RedisStorage::count_job_errors_before(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string index = error_index(keys_);
  const std::string bound = '(' + score_text(cutoff);
  std::uint64_t count = 0;
  for (std::int64_t offset = 0;; offset += kErrorPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", index, "-inf", bound, "LIMIT", std::to_string(offset),
                                              std::to_string(kErrorPage)}));
    std::vector<Command> reads;
    reads.reserve(ids.size());
    for (const auto& id : ids) reads.push_back({"LRANGE", error_list(keys_, id), "0", "-1"});
    if (!reads.empty()) {
      KESTAL_TRY_ASSIGN(auto replies, conn->pipeline(reads));
      for (const auto& r : replies) {
        KESTAL_TRY_ASSIGN(auto items, strings_of(*r));
        for (const auto& text : items) {
          // A record that does not parse is passed over, as the purge drops it uncounted.
          auto e = JobError::deserialize(text);
          if (e && e->failed_at < cutoff) ++count;
        }
      }
    }
    if (ids.size() < static_cast<std::size_t>(kErrorPage)) return count;
  }
}

}  // namespace kestal::storage::redis
