// The retention batches of RedisStorage that are not about archived jobs:
// dead-letter entries (by age, by the window for entries without a lifetime,
// by their own lifetime), task metrics by age, and the dry run that counts
// what the retention purges would remove. Each batch reads at most a page of
// 500 ids per round trip and removes with one pipeline.
#include <fmt/format.h>

#include "dead_letters.hpp"
#include "documents.hpp"
#include "guarded.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

// Oldest first from the dead-letter index up to `max_score` (inclusive), the
// entries `take` selects, until 500 are selected or the range ends. Entries
// not taken stay in the set ahead of those not read yet, so each page starts
// past everything read before (nothing is removed while reading).
Result<std::vector<ReadEntry>> select_dead(Connection& c, const Keys& keys, const std::string& max_score,
                                           const std::function<bool(const DeadJobEntry&)>& take) {
  std::vector<ReadEntry> out;
  for (std::size_t offset = 0;; offset += kDeadPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(c, {"ZRANGEBYSCORE", dead_index(keys), "-inf", max_score, "LIMIT",
                                          std::to_string(offset), std::to_string(kDeadPage)}));
    KESTAL_TRY_ASSIGN(auto entries, read_entries(c, keys, ids, false));
    for (auto& r : entries) {
      if (!r.entry || !take(*r.entry)) continue;
      out.push_back(std::move(r));
      if (out.size() == kDeadPage) return out;
    }
    if (ids.size() < kDeadPage) return out;
  }
}

Result<std::uint64_t> remove_entries(Connection& c, const Keys& keys, const std::vector<ReadEntry>& entries) {
  if (entries.empty()) return std::uint64_t{0};
  std::vector<Command> cmds;
  for (const auto& r : entries) queue_entry_removal(cmds, keys, r.id, r.entry ? &*r.entry : nullptr);
  KESTAL_TRY(run_pipeline(c, cmds));
  return static_cast<std::uint64_t>(entries.size());
}

}  // namespace

Result<std::uint64_t> RedisStorage::purge_dead_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Entries failed at or before the cutoff, whatever their documents say; one
  // that does not parse is removed without its backlog step.
  KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", dead_index(keys_), "-inf", score_text(cutoff), "LIMIT",
                                            "0", std::to_string(kDeadPage)}));
  KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, ids, false));
  std::vector<ReadEntry> all;
  all.reserve(ids.size());
  std::size_t next = 0;
  for (const auto& id : ids) {
    if (next < entries.size() && entries[next].id == id)
      all.push_back(std::move(entries[next++]));
    else
      all.push_back({id, {}, std::nullopt});
  }
  return remove_entries(*conn, keys_, all);
}

Result<std::uint64_t> RedisStorage::purge_dead_no_ttl_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto doomed, select_dead(*conn, keys_, '(' + score_text(cutoff), [&](const DeadJobEntry& e) {
                      return !e.result_ttl_ms && e.failed_at < cutoff;
                    }));
  return remove_entries(*conn, keys_, doomed);
}

Result<std::uint64_t> RedisStorage::purge_dead_ttl_batch(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // A lifetime is never negative in practice, so an entry whose lifetime ran
  // out failed at or before now.
  KESTAL_TRY_ASSIGN(auto doomed, select_dead(*conn, keys_, score_text(now), [&](const DeadJobEntry& e) {
                      return e.result_ttl_ms && dead_expired(e, std::nullopt, now);
                    }));
  return remove_entries(*conn, keys_, doomed);
}

Result<std::uint64_t> RedisStorage::count_dead_purgeable(const std::optional<std::int64_t>& cutoff,
                                                         std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::int64_t top = cutoff ? std::max(*cutoff, now) : now;
  std::uint64_t count = 0;
  for (std::size_t offset = 0;; offset += kDeadPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", dead_index(keys_), "-inf", score_text(top), "LIMIT",
                                              std::to_string(offset), std::to_string(kDeadPage)}));
    KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, ids, false));
    for (const auto& r : entries)
      if (r.entry && dead_expired(*r.entry, cutoff, now)) ++count;
    if (ids.size() < kDeadPage) return count;
  }
}

Result<std::uint64_t> RedisStorage::purge_metrics_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string all = keys_.key({"metrics", "all"});
  // Metrics recorded at or before the cutoff.
  KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", all, "-inf", score_text(cutoff), "LIMIT", "0",
                                            std::to_string(kDeadPage)}));
  if (ids.empty()) return std::uint64_t{0};
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(keys_.key({"metric", id}));
  KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
  std::vector<Command> cmds;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A document that does not parse cannot name its task index.
    if (docs[i])
      if (auto m = MetricEntry::deserialize(*docs[i]))
        cmds.push_back({"ZREM", keys_.key({"metrics", "by_task", m->task_name}), ids[i]});
    cmds.push_back({"DEL", doc_keys[i]});
    cmds.push_back({"ZREM", all, ids[i]});
  }
  KESTAL_TRY(run_pipeline(*conn, cmds));
  return static_cast<std::uint64_t>(ids.size());
}

Result<RetentionCounts> RedisStorage::dry_run_retention(const RetentionCutoffs& c, std::int64_t now) {
  RetentionCounts out;
  auto as_count = [](std::uint64_t n) { return static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)); };
  KESTAL_TRY_ASSIGN(auto archived, count_archived_purgeable(c.archived_jobs, now));
  out.archived_jobs = as_count(archived);
  KESTAL_TRY_ASSIGN(auto dead, count_dead_purgeable(c.dead_letter, now));
  out.dead_letter = as_count(dead);
  if (c.task_logs) {
    KESTAL_TRY_ASSIGN(auto n, count_task_logs_before(*c.task_logs));
    out.task_logs = as_count(n);
  }
  if (c.task_metrics) {
    KESTAL_TRY_ASSIGN(auto n, count_metrics_before(*c.task_metrics));
    out.task_metrics = as_count(n);
  }
  if (c.job_errors) {
    KESTAL_TRY_ASSIGN(auto n, count_job_errors_before(*c.job_errors));
    out.job_errors = as_count(n);
  }
  return out;
}

}  // namespace kestal::storage::redis
