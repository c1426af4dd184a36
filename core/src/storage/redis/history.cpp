// Task metrics and replay records of RedisStorage: one document per record
// and sorted-set or list indexes beside it.
#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "redis_storage.hpp"
#include "documents.hpp"
#include "pool.hpp"

namespace kestal::storage::redis {

namespace {

// Ids removed per round of purge_metrics. It is unsigned to compare with ids.size(), while
// kMetricPage is signed for the offset arithmetic.
constexpr std::size_t kPurgePage = 500;
// Ids read per range page of get_metrics.
constexpr std::int64_t kMetricPage = 500;

// Turns a JSON error into a CoreError, so that callers can pass it on through KESTAL_TRY_ASSIGN
// like a Redis error.
template <class T>
Result<T> parse(std::string_view text) {
  auto v = T::deserialize(text);
  if (!v) return std::unexpected(json::into_core_error(v.error()));
  return std::move(*v);
}

// Every document of `ids` under `prefix`, one MGET; absent ones are none.
Result<std::vector<std::optional<std::string>>> mget(Connection& c, const Keys& keys, std::string_view family,
                                                     const std::vector<std::string>& ids) {
  // Redis rejects MGET without keys, so callers must return or stop on an empty id list first.
  // Replies come in key order, which lets purge_metrics pair docs[i] with ids[i].
  Command cmd{"MGET"};
  cmd.reserve(ids.size() + 1);
  for (const auto& id : ids) cmd.push_back(keys.key({family, id}));
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  return array_of(*r);
}

// Drops absent entries and closes the gaps, so positions in the result need not match those in the
// input. It is used on id lists, not on documents, whose positions matter.
std::vector<std::string> present(std::vector<std::optional<std::string>> v) {
  std::vector<std::string> out;
  out.reserve(v.size());
  for (auto& s : v)
    if (s) out.push_back(std::move(*s));
  return out;
}

}  // namespace

Result<void> RedisStorage::record_metric(std::string_view task_name, std::string_view job_id,
                                         std::int64_t wall_time_ns, std::int64_t memory_bytes, bool succeeded,
                                         const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  MetricEntry m{new_uuid(), std::string(task_name), std::string(job_id), wall_time_ns, memory_bytes, succeeded,
                now_ms(), ns};
  std::string json;
  m.serialize(json);
  // One score serves both indexes, so an entry has the same place in time in each of them.
  const std::string score = score_text(m.recorded_at);
  // The document is listed ahead of the index entries that lead to it. The task index is keyed by
  // task name, which purge_metrics later has to read back from the document.
  return run_pipeline(*conn, {{"SET", keys_.key({"metric", m.id}), json},
                                      {"ZADD", keys_.key({"metrics", "all"}), score, m.id},
                                      {"ZADD", keys_.key({"metrics", "by_task", task_name}), score, m.id}});
}

Result<std::vector<MetricEntry>> RedisStorage::get_metrics(const std::optional<std::string>& task_name,
                                                           std::int64_t since, const std::optional<std::string>& ns,
                                                           std::int64_t limit) {
  std::vector<MetricEntry> out;
  // Caps the caller's limit; zero or a negative limit gives an empty list without touching the
  // server.
  limit = std::min(limit, kMaxMetricRows);
  if (limit < 1) return out;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string index = task_name ? keys_.key({"metrics", "by_task", *task_name}) : keys_.key({"metrics", "all"});
  // Newest first, a page of ids at a time, until the limit is filled with
  // entries of the namespace or the range is spent. The server orders equal
  // scores by descending id, so the entries that tie with the last one kept
  // are read too, and the cut is made after sorting ties by ascending id.
  std::optional<std::int64_t> boundary;
  bool done = false;
  for (std::int64_t offset = 0; !done; offset += kMetricPage) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"ZREVRANGEBYSCORE", index, "+inf", score_text(since), "LIMIT",
                                         fmt::format("{}", offset), fmt::format("{}", kMetricPage)}));
    KESTAL_TRY_ASSIGN(auto ids_opt, array_of(*r));
    const std::vector<std::string> ids = present(std::move(ids_opt));
    if (ids.empty()) break;
    KESTAL_TRY_ASSIGN(auto docs, mget(*conn, keys_, "metric", ids));
    for (const auto& doc : docs) {
      if (!doc) continue;  // purged between the range read and the MGET
      KESTAL_TRY_ASSIGN(auto m, parse<MetricEntry>(*doc));
      // Filtered before the limit is looked at, so entries of other namespaces use up page slots
      // but not the limit. Without a namespace, entries of all of them are returned.
      if (ns && m.namespace_ != ns) continue;
      // The size test bounds how many ties are held in memory when very many entries share one
      // time. The break leaves only the inner loop; `done` stops the paging.
      if (boundary && (m.recorded_at != *boundary || std::ssize(out) >= 2 * kMaxMetricRows)) {
        done = true;
        break;
      }
      out.push_back(std::move(m));
      if (!boundary && std::ssize(out) == limit) boundary = out.back().recorded_at;
    }
    // A page that is not full was the end of the range, which saves one more empty read.
    if (std::ssize(ids) < kMetricPage) break;
  }
  // For ids a, b and c at the same time the server answers c, b, a. With limit 2 all three have
  // been read as ties, the sort gives a, b, c, and the cut below keeps a and b.
  std::stable_sort(out.begin(), out.end(), [](const MetricEntry& a, const MetricEntry& b) {
    return a.recorded_at != b.recorded_at ? a.recorded_at > b.recorded_at : a.id < b.id;
  });
  if (std::ssize(out) > limit) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// Works from the index of all metrics in rounds. With 1200 entries in range the rounds remove 500,
// 500 and 200, and the short third round ends the loop.
Result<std::uint64_t> RedisStorage::purge_metrics(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string all = keys_.key({"metrics", "all"});
  std::uint64_t total = 0;
  for (;;) {
    // The offset stays 0 because each round takes its ids out of this index, so the next ones move
    // to the front. If the ZREM on `all` were dropped, a full page would be read again without
    // end.
    KESTAL_TRY_ASSIGN(auto r, conn->run({"ZRANGEBYSCORE", all, "-inf", score_text(cutoff), "LIMIT", "0",
                                         fmt::format("{}", kPurgePage)}));
    KESTAL_TRY_ASSIGN(auto ids_opt, array_of(*r));
    const std::vector<std::string> ids = present(std::move(ids_opt));
    if (ids.empty()) return total;
    KESTAL_TRY_ASSIGN(auto docs, mget(*conn, keys_, "metric", ids));
    std::vector<Command> cmds;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A document that does not parse cannot name its task index; its id
      // leaves the other two keys all the same.
      if (docs[i])
        if (auto m = MetricEntry::deserialize(*docs[i]))
          cmds.push_back({"ZREM", keys_.key({"metrics", "by_task", m->task_name}), ids[i]});
      cmds.push_back({"DEL", keys_.key({"metric", ids[i]})});
      // Runs for each id, even when its document is already gone, so that stale index entries are
      // cleared and the loop moves on.
      cmds.push_back({"ZREM", all, ids[i]});
    }
    KESTAL_TRY(run_pipeline(*conn, cmds));
    // Counts index entries, including those whose document was absent or did not parse.
    total += ids.size();
    if (ids.size() < kPurgePage) return total;
  }
}

// Uses the same index and the same bounds as purge_metrics, so on unchanged data it tells how many
// entries that call would remove.
Result<std::uint64_t> RedisStorage::count_metrics_before(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"ZCOUNT", keys_.key({"metrics", "all"}), "-inf", score_text(cutoff)}));
  KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
  // The clamp keeps a negative reply from wrapping into a huge unsigned count.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<void> RedisStorage::record_replay_history(std::string_view original_job_id, std::string_view replay_job_id,
                                                 const std::optional<Bytes>& original_result,
                                                 const std::optional<Bytes>& replay_result,
                                                 const std::optional<std::string>& original_error,
                                                 const std::optional<std::string>& replay_error) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  ReplayHistoryEntry e{new_uuid(),    std::string(original_job_id), std::string(replay_job_id), now_ms(),
                       original_result, replay_result,                original_error,             replay_error};
  std::string json;
  e.serialize(json);
  // The list takes new ids at its tail, so it holds the replays of one original job in the order
  // they were recorded. get_replay_history relies on that order for ties.
  return run_pipeline(*conn, {{"SET", keys_.key({"replay", e.id}), json},
                                      {"RPUSH", keys_.key({"replay", "by_original", original_job_id}), e.id}});
}

Result<std::vector<ReplayHistoryEntry>> RedisStorage::get_replay_history(std::string_view original_job_id) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The range 0 to -1 reads the whole list. A job that was never replayed has no list, which Redis
  // answers as an empty one, so the result is empty and not an error.
  KESTAL_TRY_ASSIGN(auto r, conn->run({"LRANGE", keys_.key({"replay", "by_original", original_job_id}), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto ids_opt, array_of(*r));
  const std::vector<std::string> ids = present(std::move(ids_opt));
  std::vector<ReplayHistoryEntry> out;
  if (ids.empty()) return out;
  KESTAL_TRY_ASSIGN(auto docs, mget(*conn, keys_, "replay", ids));
  for (const auto& doc : docs) {
    // An id whose document is absent is skipped, while a document that does not parse fails the
    // whole call.
    if (!doc) continue;
    KESTAL_TRY_ASSIGN(auto e, parse<ReplayHistoryEntry>(*doc));
    out.push_back(std::move(e));
  }
  // Newest first; being stable, the sort leaves replays of the same millisecond in list order.
  // Times 10, 20, 20 come out as the second, the third, then the first.
  std::stable_sort(out.begin(), out.end(),
                   [](const ReplayHistoryEntry& a, const ReplayHistoryEntry& b) { return a.replayed_at > b.replayed_at; });
  return out;
}

}  // namespace kestal::storage::redis
