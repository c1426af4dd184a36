// Task log lines of RedisStorage: one LogEntry document per line, indexed in
// `logs:all` and `logs:by_job:<job>` by logged_at. Reads take their documents
// with MGET, a page at a time; the purge removes a page of 500 lines per batch.
#include <algorithm>

#include <fmt/format.h>

#include "documents.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

// Ids taken from an index at a time. The read loops also take a page shorter than this as the end
// of the index, so the LIMIT count and that test must use the same value.
constexpr std::int64_t kLogPage = 500;

// The members of both indexes are line ids, not documents; the score is the line's logged_at.
std::string all_logs(const Keys& keys) { return keys.key({"logs", "all"}); }
std::string job_logs(const Keys& keys, std::string_view job_id) { return keys.key({"logs", "by_job", job_id}); }

// The lines of `ids`, in order; absent documents are passed over, one that
// does not parse fails the read. Only lines of the namespace when one is given.
Result<std::vector<LogEntry>> read_lines(Connection& c, const Keys& keys, const std::vector<std::string>& ids,
                                         const std::optional<std::string>& ns) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(keys.key({"log", id}));
  // One slot comes back per key, empty where the document is absent, so an index entry without its
  // document does not fail the read.
  KESTAL_TRY_ASSIGN(auto docs, read_values(c, doc_keys));
  std::vector<LogEntry> out;
  out.reserve(docs.size());
  for (const auto& d : docs) {
    if (!d) continue;
    auto line = LogEntry::deserialize(*d);
    if (!line) return std::unexpected(json::into_core_error(line.error()));
    // With a namespace given, a line that has none is passed over as well.
    if (ns && line->namespace_ != ns) continue;
    out.push_back(std::move(*line));
  }
  return out;
}

// Clamps before the cast, since a negative limit would otherwise turn into a huge unsigned count.
// A limit of -5 gives 0; one above kMaxHistoryReadRows gives that maximum.
std::size_t bounded(std::int64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, kMaxHistoryReadRows));
}

}  // namespace

Result<void> RedisStorage::write_task_log(std::string_view job_id, std::string_view task_name,
                                          std::string_view level, std::string_view message,
                                          const std::optional<std::string>& extra,
                                          const std::optional<std::string>& ns) {
  // The id is new on each call, so writing the same message twice stores two lines.
  LogEntry line{new_uuid(), std::string(job_id), std::string(task_name), std::string(level), std::string(message),
                extra, now_ms(), ns};
  std::string json;
  line.serialize(json);
  // One score serves both indexes, so that a line has the same time in its job's index and in the
  // index of all lines.
  const std::string score = score_text(line.logged_at);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The document is set ahead of its index entries, so an id found in an index already has a
  // document to read.
  return run_pipeline(*conn, {{"SET", keys_.key({"log", line.id}), json},
                              {"ZADD", job_logs(keys_, job_id), score, line.id},
                              {"ZADD", all_logs(keys_), score, line.id}});
}

// Returns the oldest lines of the job, up to the limit, not the latest ones.
Result<std::vector<LogEntry>> RedisStorage::get_task_logs(std::string_view job_id,
                                                          const std::optional<std::string>& ns,
                                                          std::int64_t limit) {
  std::vector<LogEntry> out;
  const std::size_t want = bounded(limit);
  // Nothing can be returned, so no connection is taken from the pool.
  if (want == 0) return out;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string key = job_logs(keys_, job_id);
  // Oldest first, in pages: a namespace may pass over lines of the page.
  for (std::int64_t offset = 0;; offset += kLogPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", key, "-inf", "+inf", "LIMIT", std::to_string(offset),
                                              std::to_string(kLogPage)}));
    KESTAL_TRY_ASSIGN(auto lines, read_lines(*conn, keys_, ids, ns));
    for (auto& l : lines) {
      out.push_back(std::move(l));
      if (out.size() == want) break;
    }
    // The break above leaves only the inner loop, so the full count is tested again here. A job of
    // 1200 lines ends on the third page, which has 200; one of exactly 1000 needs a third, empty
    // page.
    if (out.size() == want || ids.size() < static_cast<std::size_t>(kLogPage)) break;
  }
  // Stable, so lines with the same logged_at keep the order the index gave them.
  std::stable_sort(out.begin(), out.end(),
                   [](const LogEntry& a, const LogEntry& b) { return a.logged_at < b.logged_at; });
  return out;
}

// Returns the newest matching lines first. `since` is inclusive: a line logged exactly then is
// still returned.
Result<std::vector<LogEntry>> RedisStorage::query_task_logs(const std::optional<std::string>& task_name,
                                                            const std::optional<std::string>& level,
                                                            std::int64_t since, std::int64_t limit,
                                                            const std::optional<std::string>& ns) {
  std::vector<LogEntry> out;
  const std::size_t want = bounded(limit);
  if (want == 0) return out;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string key = all_logs(keys_);
  const std::string low = score_text(since);
  // Without filters one range of `want` ids is enough. Absent documents are not made up for, so
  // the result can be shorter than the limit although older lines exist.
  if (!task_name && !level && !ns) {
    KESTAL_TRY_ASSIGN(auto ids,
                      range(*conn, {"ZREVRANGEBYSCORE", key, "+inf", low, "LIMIT", "0", std::to_string(want)}));
    return read_lines(*conn, keys_, ids, std::nullopt);
  }
  // Task, level and namespace are known only from the documents, so the walk goes on page by page
  // until enough lines match or the index ends.
  for (std::int64_t offset = 0;; offset += kLogPage) {
    KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZREVRANGEBYSCORE", key, "+inf", low, "LIMIT", std::to_string(offset),
                                              std::to_string(kLogPage)}));
    KESTAL_TRY_ASSIGN(auto lines, read_lines(*conn, keys_, ids, ns));
    for (auto& l : lines) {
      if (task_name && l.task_name != *task_name) continue;
      if (level && l.level != *level) continue;
      out.push_back(std::move(l));
      if (out.size() == want) return out;
    }
    // A page of fewer than 500 ids was the last one; judged by ids, not lines, because read_lines
    // may have passed over some.
    if (ids.size() < static_cast<std::size_t>(kLogPage)) return out;
  }
}

// Removes the oldest page of lines up to the cutoff and returns its size. Zero means that none
// were left; a full 500 means that more may remain, so a caller repeats it.
Result<std::uint64_t> RedisStorage::purge_task_logs_batch(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string all = all_logs(keys_);
  // Lines logged at or before the cutoff.
  KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", all, "-inf", score_text(cutoff), "LIMIT", "0",
                                            std::to_string(kLogPage)}));
  if (ids.empty()) return std::uint64_t{0};
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(keys_.key({"log", id}));
  // The index of all lines holds only ids; the job whose index must be cleaned is named in the
  // document, so documents are read before they are deleted.
  KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
  std::vector<Command> cmds;
  cmds.reserve(3 * ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A line that cannot be read cannot name its job's index; it leaves the
    // other two keys all the same.
    if (docs[i])
      if (auto line = LogEntry::deserialize(*docs[i])) cmds.push_back({"ZREM", job_logs(keys_, line->job_id), ids[i]});
    cmds.push_back({"DEL", doc_keys[i]});
    // Done even when the document is absent or unreadable; otherwise the id would stay at the
    // front of the index and come back in the next batch.
    cmds.push_back({"ZREM", all, ids[i]});
  }
  KESTAL_TRY(run_pipeline(*conn, cmds));
  // Counts index entries, including those whose document was already gone.
  return static_cast<std::uint64_t>(ids.size());
}

// Uses the same inclusive bound as purge_task_logs_batch, so the count covers the lines that a
// purge with this cutoff would take.
Result<std::uint64_t> RedisStorage::count_task_logs_before(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"ZCOUNT", all_logs(keys_), "-inf", score_text(cutoff)}));
  KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
  // Negative values become zero before the cast to unsigned.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

}  // namespace kestal::storage::redis
