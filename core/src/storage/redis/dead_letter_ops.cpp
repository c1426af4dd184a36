// The dead-letter queue of RedisStorage after the move into it: listings,
// retry as a new job, deletion, the purge of one task's entries and the
// search of the automatic retry. Documents are read a page at a time with one
// MGET. A retry or a deletion removes the entry only while its document is
// still there, in the same script that stores the new job: of two retries of
// one entry (two schedulers auto-retrying at once) exactly one makes a job.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "dead_letters.hpp"
#include "documents.hpp"
#include "guarded.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/fanout.hpp"
#include "redis_storage.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "pool.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

// Most entries the automatic-retry search reads in one pass.
constexpr std::size_t kAutoRetryReadCap = 20 * kDeadPage;

bool visible(const DeadJobEntry& e, const std::optional<std::string>& ns) { return !ns || e.namespace_ == ns; }

// Adds what the listings return of an entry: no payload, no job metadata,
// shed unset.
void push_summary(std::vector<DeadJobEntry>& out, DeadJobEntry&& e) {
  e.payload.clear();
  e.job_metadata.reset();
  e.shed = false;
  out.push_back(std::move(e));
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Newest first from rank `start`, keeping the entries `keep` accepts, until
// `want` are kept after skipping `skip` of them or the index ends.
Result<std::vector<DeadJobEntry>> walk_newest(Connection& c, const Keys& keys, std::uint64_t skip,
                                              std::uint64_t want,
                                              const std::function<bool(const DeadJobEntry&)>& keep) {
  std::vector<DeadJobEntry> out;
  if (want == 0) return out;
  std::uint64_t skipped = 0;
  for (std::uint64_t start = 0;; start += kDeadPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(c, {"ZREVRANGE", dead_index(keys), std::to_string(start),
                                          std::to_string(start + kDeadPage - 1)}));
    KESTAL_TRY_ASSIGN(auto entries, read_entries(c, keys, ids, true));
    for (auto& r : entries) {
      if (!keep(*r.entry)) continue;
      if (skipped < skip) {
        ++skipped;
        continue;
      }
      push_summary(out, std::move(*r.entry));
      if (out.size() == want) return out;
    }
    if (ids.size() < kDeadPage) return out;
  }
}

}  // namespace

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters(std::int64_t limit, std::int64_t offset,
                                                             const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (!ns) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZREVRANGEBYSCORE", dead_index(keys_), "+inf", "-inf", "LIMIT",
                                              std::to_string(non_negative(offset)),
                                              std::to_string(non_negative(limit))}));
    std::vector<DeadJobEntry> out;
    for (std::size_t i = 0; i < ids.size(); i += kDeadPage) {
      const auto end = std::min(ids.size(), i + kDeadPage);
      const std::vector<std::string> page(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                          ids.begin() + static_cast<std::ptrdiff_t>(end));
      KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, page, true));
      for (auto& r : entries) push_summary(out, std::move(*r.entry));
    }
    return out;
  }
  return walk_newest(*conn, keys_, non_negative(offset), non_negative(limit),
                     [&](const DeadJobEntry& e) { return visible(e, ns); });
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_by_task(std::string_view task_name, std::int64_t limit,
                                                                     std::int64_t offset,
                                                                     const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<DeadJobEntry>{};
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  return walk_newest(*conn, keys_, non_negative(offset), non_negative(limit),
                     [&](const DeadJobEntry& e) { return e.task_name == task_name && visible(e, ns); });
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_after(std::int64_t limit,
                                                                   const std::optional<KeysetCursor>& cursor,
                                                                   const std::optional<std::string>& ns) {
  std::vector<DeadJobEntry> out;
  if (limit < 1) return out;
  const auto want = static_cast<std::size_t>(limit);
  // A namespace may pass over most of a page: read at least 100 ids at a time.
  const std::uint64_t page = ns ? std::max<std::uint64_t>(want, 100) : want;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string index = dead_index(keys_);
  std::optional<KeysetCursor> after = cursor;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto ids, keyset_page(*conn, index, after, page));
    if (ids.empty()) return out;
    KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, ids, true));
    std::optional<std::int64_t> last_score;
    for (auto& r : entries) {
      if (r.id == ids.back()) last_score = r.entry->failed_at;
      if (!visible(*r.entry, ns)) continue;
      push_summary(out, std::move(*r.entry));
      if (out.size() == want) return out;
    }
    if (!ns || ids.size() < page) return out;
    // The next page follows the last id of this one, read or gone.
    if (!last_score) {
      KESTAL_TRY_ASSIGN(auto r, conn->run({"ZSCORE", index, ids.back()}));
      KESTAL_TRY_ASSIGN(auto score, optional_text_of(*r));
      if (!score) return out;
      last_score = static_cast<std::int64_t>(std::trunc(std::strtod(score->c_str(), nullptr)));
    }
    after = KeysetCursor{std::max<std::int64_t>(*last_score, 0), ids.back()};
  }
}

Result<std::string> RedisStorage::retry_dead(std::string_view entry_id, const std::optional<std::string>& ns) {
  const std::int64_t now = now_ms();
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, {std::string(entry_id)}, true));
  if (entries.empty() || !visible(*entries[0].entry, ns))
    return std::unexpected(CoreError::job_not_found(std::string(entry_id)));
  const ReadEntry& read = entries[0];
  const Job job = sql_common::job_from_dead_letter(*read.entry, now);
  // The entry goes and the job comes in one script, and only while the entry
  // is still there: a concurrent retry or deletion that took it first wins.
  GuardedMove move{dead_key(keys_, entry_id), read.text, {}};
  queue_entry_removal(move.commands, keys_, entry_id, &*read.entry);
  KESTAL_TRY_ASSIGN(const bool ran, run_guarded_store(*conn, keys_, move, job));
  if (!ran) return std::unexpected(CoreError::job_not_found(std::string(entry_id)));
  return job.id;
}

Result<bool> RedisStorage::delete_dead(std::string_view entry_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, {std::string(entry_id)}, true));
  if (entries.empty() || !visible(*entries[0].entry, ns)) return false;
  GuardedMove move{dead_key(keys_, entry_id), entries[0].text, {}};
  queue_entry_removal(move.commands, keys_, entry_id, &*entries[0].entry);
  KESTAL_TRY_ASSIGN(auto ran, run_guarded(*conn, {move}));
  return bool(ran[0]);
}

Result<std::uint64_t> RedisStorage::purge_dead_by_task(std::string_view task_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Every entry is read before any is removed: one that does not parse fails
  // the purge with nothing removed.
  std::vector<ReadEntry> hits;
  for (std::uint64_t start = 0;; start += kDeadPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGE", dead_index(keys_), std::to_string(start),
                                              std::to_string(start + kDeadPage - 1)}));
    KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, ids, true));
    for (auto& r : entries)
      if (r.entry->task_name == task_name) hits.push_back(std::move(r));
    if (ids.size() < kDeadPage) break;
  }
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < hits.size(); i += kDeadPage) {
    std::vector<GuardedMove> moves;
    for (std::size_t k = i; k < std::min(hits.size(), i + kDeadPage); ++k) {
      GuardedMove m{dead_key(keys_, hits[k].id), hits[k].text, {}};
      queue_entry_removal(m.commands, keys_, hits[k].id, &*hits[k].entry);
      moves.push_back(std::move(m));
    }
    KESTAL_TRY_ASSIGN(auto ran, run_guarded(*conn, moves));
    for (bool r : ran) removed += r ? 1 : 0;
  }
  return removed;
}

Result<std::vector<DeadJobEntry>> RedisStorage::dead_letters_for_auto_retry(std::int64_t cutoff,
                                                                            std::int32_t max_dlq_retries,
                                                                            const std::optional<std::string>& ns,
                                                                            std::span<const std::string> queues,
                                                                            std::int64_t limit) {
  std::vector<DeadJobEntry> out;
  if (limit < 1 || queues.empty()) return out;
  const auto want = static_cast<std::size_t>(limit);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // Oldest first, a page at a time, and at most kAutoRetryReadCap entries per
  // pass: a long tail of ineligible entries does not make every pass read the
  // whole queue.
  for (std::size_t offset = 0; offset < kAutoRetryReadCap; offset += kDeadPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", dead_index(keys_), "-inf", score_text(cutoff), "LIMIT",
                                              std::to_string(offset), std::to_string(kDeadPage)}));
    KESTAL_TRY_ASSIGN(auto entries, read_entries(*conn, keys_, ids, false));
    for (auto& r : entries) {
      if (!r.entry) continue;
      const DeadJobEntry& e = *r.entry;
      if (e.shed || e.dlq_retry_count >= max_dlq_retries || e.namespace_ != ns) continue;
      if (std::find(queues.begin(), queues.end(), e.queue) == queues.end()) continue;
      push_summary(out, std::move(*r.entry));
      if (out.size() == want) return out;
    }
    if (ids.size() < kDeadPage) break;
  }
  return out;
}

}  // namespace kestal::storage::redis
