// Purges of the Redis archive: Complete jobs finished before a cutoff (with
// their error lists), and the retention of archived jobs: those whose own
// result lifetime ran out (from the `archived:expiry` index, which a one-time
// backfill fills for jobs archived before it existed) and those without one
// that finished before the window's cutoff. Each batch reads pages of 500 ids
// by score, their documents with one MGET, and deletes with one pipeline.
#include <hiredis/hiredis.h>

#include <fmt/format.h>

#include "documents.hpp"
#include "guarded.hpp"
#include "kestal/common/clock.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::size_t kArchivePage = 500;

std::string archived_all(const Keys& keys) { return keys.key({"archived", "all"}); }
std::string archived_expiry(const Keys& keys) { return keys.key({"archived", "expiry"}); }

struct ReadArchived {
  std::string id;
  std::optional<Job> job;  // none when the document is gone
};

Result<std::vector<ReadArchived>> read_archived(Connection& c, const Keys& keys, const std::vector<std::string>& ids) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(keys.archived(id));
  KESTAL_TRY_ASSIGN(auto docs, mget(c, doc_keys));
  std::vector<ReadArchived> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ReadArchived r{ids[i], std::nullopt};
    if (docs[i]) {
      KESTAL_TRY_ASSIGN(auto job, parse_job(*docs[i]));
      job.debounce_key.reset();
      r.job = std::move(job);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// completed_at + result_ttl_ms when both are set and the sum fits.
std::optional<std::int64_t> own_expiry(const Job& job) {
  std::int64_t at = 0;
  if (!job.completed_at || !job.result_ttl_ms || __builtin_add_overflow(*job.completed_at, *job.result_ttl_ms, &at))
    return std::nullopt;
  return at;
}

// Whether the window purge takes an archived job that finished before its
// cutoff: one without a lifetime always, one with a lifetime once it ran out.
bool window_takes(const Job& job, std::int64_t now) {
  if (!job.result_ttl_ms) return true;
  const auto at = own_expiry(job);
  return at && *at < now;
}

// Deletes archived jobs with every archive index entry and their dependency
// sets (and their error lists when asked), then releases each unique key that
// still names its job. One pipeline and one round of scripts.
Result<void> delete_archived(Connection& c, const Keys& keys, const std::vector<Job>& jobs, bool delete_errors) {
  if (jobs.empty()) return {};
  std::vector<Command> cmds;
  std::vector<GuardedMove> releases;
  for (const auto& job : jobs) {
    const std::string& id = job.id;
    cmds.push_back({"DEL", keys.archived(id)});
    cmds.push_back({"SREM", keys.archived_status_set(job.status), id});
    cmds.push_back({"SREM", keys.archived_by_queue(job.queue), id});
    cmds.push_back({"ZREM", archived_all(keys), id});
    cmds.push_back({"ZREM", keys.archived_created(job.status), id});
    cmds.push_back({"ZREM", archived_expiry(keys), id});
    cmds.push_back({"DEL", keys.depends_on(id)});
    cmds.push_back({"DEL", keys.dependents(id)});
    if (delete_errors) {
      cmds.push_back({"DEL", keys.key({"job_errors", id})});
      cmds.push_back({"ZREM", keys.key({"errors", "oldest"}), id});
    }
    if (job.unique_key) {
      const std::string key = keys.unique(job.namespace_, *job.unique_key);
      releases.push_back({key, id, {{"DEL", key}}});
    }
  }
  KESTAL_TRY(run_pipeline(c, cmds));
  KESTAL_TRY(run_guarded(c, releases));
  return {};
}

Result<void> remove_members(Connection& c, const std::string& key, const std::vector<std::string>& gone) {
  if (gone.empty()) return {};
  Command cmd{"ZREM", key};
  cmd.insert(cmd.end(), gone.begin(), gone.end());
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  return {};
}

// One page of the one-time backfill of `archived:expiry` from `archived:all`.
Result<void> backfill_expiry_page(Connection& c, const Keys& keys) {
  const std::string done_key = keys.key({"archived", "expiry", "backfilled"});
  const std::string cursor_key = keys.key({"archived", "expiry", "cursor"});
  KESTAL_TRY_ASSIGN(auto state, c.pipeline({{"GET", done_key}, {"GET", cursor_key}}));
  KESTAL_TRY(check(*state[0]));
  if (!is_nil(*state[0])) return {};
  KESTAL_TRY_ASSIGN(auto stored, optional_text_of(*state[1]));
  std::string cursor = stored.value_or("0");
  if (cursor.empty() || cursor.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected(CoreError::redis(fmt::format("redis error: backfill cursor is not a number: {}", cursor)));
  KESTAL_TRY_ASSIGN(auto r, c.run({"ZSCAN", archived_all(keys), cursor, "COUNT", std::to_string(kArchivePage)}));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
    return std::unexpected(CoreError::redis("redis error: ZSCAN answered something else than a cursor and members"));
  KESTAL_TRY_ASSIGN(auto next, text_of(*r->element[0]));
  KESTAL_TRY_ASSIGN(auto pairs, array_of(*r->element[1]));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < pairs.size(); i += 2)
    if (pairs[i]) ids.push_back(*pairs[i]);
  KESTAL_TRY_ASSIGN(auto read, read_archived(c, keys, ids));
  std::vector<Command> cmds;
  for (const auto& a : read)
    if (a.job)
      if (auto at = own_expiry(*a.job)) cmds.push_back({"ZADD", archived_expiry(keys), score_text(*at), a.id});
  if (next != "0") {
    cmds.push_back({"SET", cursor_key, next});
  } else {
    cmds.push_back({"SET", done_key, "1"});
    cmds.push_back({"DEL", cursor_key});
  }
  return run_pipeline(c, cmds);
}

}  // namespace

Result<std::uint64_t> RedisStorage::purge_completed_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // A Complete job's finish time is its completed_at, the score of
  // archived:all: the candidates are the members below the cutoff.
  std::vector<Job> doomed;
  const std::string bound = '(' + score_text(cutoff);
  for (std::size_t offset = 0; doomed.size() < kArchivePage; offset += kArchivePage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", archived_all(keys_), "-inf", bound, "LIMIT",
                                              std::to_string(offset), std::to_string(kArchivePage)}));
    KESTAL_TRY_ASSIGN(auto read, read_archived(*conn, keys_, ids));
    for (auto& a : read) {
      if (!a.job) continue;
      if (a.job->status != JobStatus::Complete || !a.job->completed_at || *a.job->completed_at >= cutoff) continue;
      doomed.push_back(std::move(*a.job));
      if (doomed.size() == kArchivePage) break;
    }
    if (ids.size() < kArchivePage) break;
  }
  KESTAL_TRY(delete_archived(*conn, keys_, doomed, true));
  return static_cast<std::uint64_t>(doomed.size());
}

Result<std::uint64_t> RedisStorage::purge_completed_ttl_batch(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(backfill_expiry_page(*conn, keys_));
  // Lifetimes that ran out before now; everything read leaves the index.
  KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", archived_expiry(keys_), "-inf", '(' + score_text(now),
                                            "LIMIT", "0", std::to_string(kArchivePage)}));
  KESTAL_TRY_ASSIGN(auto read, read_archived(*conn, keys_, ids));
  std::vector<Job> doomed;
  std::vector<std::string> gone;
  for (auto& a : read) {
    if (a.job)
      doomed.push_back(std::move(*a.job));
    else
      gone.push_back(a.id);
  }
  KESTAL_TRY(remove_members(*conn, archived_expiry(keys_), gone));
  KESTAL_TRY(delete_archived(*conn, keys_, doomed, false));
  return static_cast<std::uint64_t>(doomed.size());
}

Result<std::uint64_t> RedisStorage::purge_completed_no_ttl_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  std::vector<Job> doomed;
  std::vector<std::string> gone;
  const std::string bound = '(' + score_text(cutoff);
  // Only jobs without a lifetime of their own: the others leave through the
  // lifetime purge, at the caller's time. Jobs kept stay ahead in the set:
  // the next page starts past them, as nothing is removed before the pages
  // are read.
  for (std::size_t offset = 0;; offset += kArchivePage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", archived_all(keys_), "-inf", bound, "LIMIT",
                                              std::to_string(offset), std::to_string(kArchivePage)}));
    KESTAL_TRY_ASSIGN(auto read, read_archived(*conn, keys_, ids));
    for (auto& a : read) {
      if (!a.job)
        gone.push_back(a.id);
      else if (!a.job->result_ttl_ms)
        doomed.push_back(std::move(*a.job));
    }
    if (doomed.size() >= kArchivePage || ids.size() < kArchivePage) break;
  }
  KESTAL_TRY(remove_members(*conn, archived_all(keys_), gone));
  KESTAL_TRY(delete_archived(*conn, keys_, doomed, false));
  return static_cast<std::uint64_t>(doomed.size());
}

Result<std::uint64_t> RedisStorage::count_archived_purgeable(const std::optional<std::int64_t>& cutoff,
                                                             std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string below_now = '(' + score_text(now);
  KESTAL_TRY_ASSIGN(auto r, conn->run({"ZCOUNT", archived_expiry(keys_), "-inf", below_now}));
  KESTAL_TRY_ASSIGN(auto expired, integer_of(*r));
  std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(expired, 0));
  if (!cutoff) return count;
  const std::string bound = '(' + score_text(*cutoff);
  for (std::size_t offset = 0;; offset += kArchivePage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", archived_all(keys_), "-inf", bound, "LIMIT",
                                              std::to_string(offset), std::to_string(kArchivePage)}));
    if (ids.empty()) return count;
    // An id of the expiry range is counted there already.
    Command scores{"ZMSCORE", archived_expiry(keys_)};
    scores.insert(scores.end(), ids.begin(), ids.end());
    KESTAL_TRY_ASSIGN(auto sr, conn->run(scores));
    KESTAL_TRY_ASSIGN(auto in_expiry, array_of(*sr));
    KESTAL_TRY_ASSIGN(auto read, read_archived(*conn, keys_, ids));
    for (std::size_t i = 0; i < read.size(); ++i) {
      if (in_expiry[i] && std::strtod(in_expiry[i]->c_str(), nullptr) < static_cast<double>(now)) continue;
      if (read[i].job && window_takes(*read[i].job, now)) ++count;
    }
    if (ids.size() < kArchivePage) return count;
  }
}

}  // namespace kestal::storage::redis
