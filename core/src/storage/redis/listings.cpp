// Statistics and job listings of RedisStorage, and the keyset page over a
// sorted set that the archive listings share. Counts without a namespace are
// SCARD and SINTERCARD on the server; everything that honours a namespace or
// a filter reads the documents, in pipelined MGET pages.
#include <algorithm>
#include <climits>
#include <set>

#include <hiredis/hiredis.h>

#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::array<JobStatus, 4> kArchivedStatuses = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                                         JobStatus::Cancelled};

bool archived_code(std::int32_t code) { return code >= 2 && code <= 5; }

std::string code_text(std::int32_t code) { return std::to_string(code); }

void count_into(QueueStats& s, JobStatus status) {
  switch (status) {
    case JobStatus::Pending: ++s.pending; break;
    case JobStatus::Running: ++s.running; break;
    case JobStatus::Complete: ++s.completed; break;
    case JobStatus::Failed: ++s.failed; break;
    case JobStatus::Dead: ++s.dead; break;
    case JobStatus::Cancelled: ++s.cancelled; break;
  }
}

bool ns_match(const Job& j, const std::optional<std::string>& ns) { return !ns || j.namespace_ == ns; }

bool contains(const std::optional<std::string>& field, const std::optional<std::string>& needle) {
  if (!needle) return true;
  return field && field->find(*needle) != std::string::npos;
}

bool keep(const Job& j, const JobFilter& f) {
  if (f.status && job_status_code(j.status) != *f.status) return false;
  if (f.queue && j.queue != *f.queue) return false;
  if (f.task_name && j.task_name != *f.task_name) return false;
  // Literal substrings: '%' and '_' stand for themselves.
  if (!contains(j.metadata, f.metadata_like)) return false;
  if (!contains(j.error, f.error_like)) return false;
  if (f.created_after && j.created_at < *f.created_after) return false;
  if (f.created_before && j.created_at > *f.created_before) return false;
  return ns_match(j, f.ns);
}

Result<std::vector<std::string>> members(Connection& c, const Command& cmd) {
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  return strings_of(*r);
}

// Jobs of one status from its set, or every live then every archived job.
Result<std::vector<Job>> load_candidates(Connection& c, const Keys& keys, std::optional<std::int32_t> status) {
  if (status) {
    const bool archived = archived_code(*status);
    const std::string set = keys.key({archived ? "archived" : "jobs", "status", code_text(*status)});
    KESTAL_TRY_ASSIGN(auto ids, members(c, {"SMEMBERS", set}));
    return read_listing_jobs(c, keys, ids, archived);
  }
  KESTAL_TRY_ASSIGN(auto live_ids, members(c, {"ZRANGE", keys.key({"jobs", "all"}), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto jobs, read_listing_jobs(c, keys, live_ids, false));
  KESTAL_TRY_ASSIGN(auto archived_ids, members(c, {"ZRANGE", keys.key({"archived", "all"}), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto archived, read_listing_jobs(c, keys, archived_ids, true));
  for (auto& j : archived) jobs.push_back(std::move(j));
  return jobs;
}

Result<std::vector<Job>> load_namespace_jobs(Connection& c, const Keys& keys, const std::string& ns) {
  KESTAL_TRY_ASSIGN(auto jobs, load_candidates(c, keys, std::nullopt));
  std::erase_if(jobs, [&](const Job& j) { return j.namespace_ != ns; });
  return jobs;
}

// Newest first by created_at; equal times keep the gathered order.
std::vector<Job> offset_page(std::vector<Job> jobs, std::int64_t limit, std::int64_t offset) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) { return a.created_at > b.created_at; });
  const auto n = static_cast<std::uint64_t>(jobs.size());
  const std::uint64_t start = std::min(n, static_cast<std::uint64_t>(std::max<std::int64_t>(offset, 0)));
  const std::uint64_t count = std::min(n - start, static_cast<std::uint64_t>(std::max<std::int64_t>(limit, 0)));
  std::vector<Job> out;
  out.reserve(count);
  for (std::uint64_t i = start; i < start + count; ++i) out.push_back(std::move(jobs[i]));
  return out;
}

// Newest first by (created_at, id); the page after the cursor's position,
// whether or not the cursor's job still exists.
std::vector<Job> keyset_jobs(std::vector<Job> jobs, std::int64_t limit, const std::optional<KeysetCursor>& after) {
  std::vector<Job> out;
  if (limit <= 0) return out;
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  for (auto& j : jobs) {
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    if (after && !(j.created_at < after->value || (j.created_at == after->value && j.id < after->id))) continue;
    out.push_back(std::move(j));
  }
  return out;
}

// Pending and Running of `by_queue`'s live set, the final statuses of its
// archived set: one pipeline of six SINTERCARDs.
Result<std::vector<QueueStats>> queue_counts(Connection& c, const Keys& keys, const std::vector<std::string>& queues) {
  std::vector<Command> cmds;
  cmds.reserve(queues.size() * 6);
  for (const auto& q : queues) {
    for (auto s : {JobStatus::Pending, JobStatus::Running})
      cmds.push_back({"SINTERCARD", "2", keys.by_queue(q), keys.status_set(s)});
    for (auto s : kArchivedStatuses)
      cmds.push_back({"SINTERCARD", "2", keys.archived_by_queue(q), keys.archived_status_set(s)});
  }
  std::vector<QueueStats> out;
  if (cmds.empty()) return out;
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  for (std::size_t i = 0; i < queues.size(); ++i) {
    std::array<std::int64_t, 6> n{};
    for (std::size_t k = 0; k < 6; ++k) {
      KESTAL_TRY_ASSIGN(n[k], integer_of(*replies[i * 6 + k]));
    }
    out.push_back({n[0], n[1], n[2], n[3], n[4], n[5]});
  }
  return out;
}

}  // namespace

Result<QueueStats> RedisStorage::stats(const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (ns) {
    KESTAL_TRY_ASSIGN(auto jobs, load_namespace_jobs(*conn, keys_, *ns));
    QueueStats s;
    for (const auto& j : jobs) count_into(s, j.status);
    return s;
  }
  std::vector<Command> cmds = {{"SCARD", keys_.status_set(JobStatus::Pending)},
                               {"SCARD", keys_.status_set(JobStatus::Running)}};
  for (auto s : kArchivedStatuses) cmds.push_back({"SCARD", keys_.archived_status_set(s)});
  KESTAL_TRY_ASSIGN(auto replies, conn->pipeline(cmds));
  std::array<std::int64_t, 6> n{};
  for (std::size_t k = 0; k < 6; ++k) {
    KESTAL_TRY_ASSIGN(n[k], integer_of(*replies[k]));
  }
  return QueueStats{n[0], n[1], n[2], n[3], n[4], n[5]};
}

Result<QueueStats> RedisStorage::stats_by_queue(std::string_view queue, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  if (ns) {
    KESTAL_TRY_ASSIGN(auto jobs, load_namespace_jobs(*conn, keys_, *ns));
    QueueStats s;
    for (const auto& j : jobs)
      if (j.queue == queue) count_into(s, j.status);
    return s;
  }
  KESTAL_TRY_ASSIGN(auto counts, queue_counts(*conn, keys_, {std::string(queue)}));
  return counts.front();
}

Result<std::map<std::string, QueueStats>> RedisStorage::stats_all_queues(const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  std::map<std::string, QueueStats> out;
  if (ns) {
    KESTAL_TRY_ASSIGN(auto jobs, load_namespace_jobs(*conn, keys_, *ns));
    for (const auto& j : jobs) count_into(out[j.queue], j.status);
    return out;
  }
  // A queue is known while one of its by_queue sets exists.
  std::set<std::string> names;
  for (std::string_view family : {"jobs", "archived"}) {
    const std::string strip = keys_.key({family, "by_queue", ""});
    KESTAL_TRY_ASSIGN(auto found, scan_keys(*conn, strip));
    for (const auto& k : found)
      if (k.starts_with(strip)) names.insert(k.substr(strip.size()));
  }
  const std::vector<std::string> queues(names.begin(), names.end());
  KESTAL_TRY_ASSIGN(auto counts, queue_counts(*conn, keys_, queues));
  for (std::size_t i = 0; i < queues.size(); ++i) out[queues[i]] = counts[i];
  return out;
}

Result<std::uint64_t> RedisStorage::count_pending_by_queue(std::string_view queue) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r,
                    conn->run({"SINTERCARD", "2", keys_.by_queue(queue), keys_.status_set(JobStatus::Pending)}));
  KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
}

Result<std::uint64_t> RedisStorage::count_running_by_task(std::string_view task_name,
                                                          const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string by_task = keys_.by_task(task_name);
  const std::string running = keys_.status_set(JobStatus::Running);
  if (!ns) {
    KESTAL_TRY_ASSIGN(auto r, conn->run({"SINTERCARD", "2", by_task, running}));
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(n, 0));
  }
  KESTAL_TRY_ASSIGN(auto ids, members(*conn, {"SINTER", by_task, running}));
  KESTAL_TRY_ASSIGN(auto jobs, read_listing_jobs(*conn, keys_, ids, false));
  return static_cast<std::uint64_t>(std::ranges::count_if(jobs, [&](const Job& j) { return ns_match(j, ns); }));
}

Result<std::vector<Job>> RedisStorage::list_jobs(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                                 std::optional<std::string> task_name, std::int64_t limit,
                                                 std::int64_t offset, const std::optional<std::string>& ns) {
  JobFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = ns;
  return list_jobs_filtered(f, limit, offset);
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered(const JobFilter& filter, std::int64_t limit,
                                                          std::int64_t offset) {
  if (limit <= 0) return std::vector<Job>{};
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto jobs, load_candidates(*conn, keys_, filter.status));
  std::erase_if(jobs, [&](const Job& j) { return !keep(j, filter); });
  return offset_page(std::move(jobs), limit, offset);
}

Result<std::vector<Job>> RedisStorage::list_jobs_after(std::optional<std::int32_t> status,
                                                       std::optional<std::string> queue,
                                                       std::optional<std::string> task_name, std::int64_t limit,
                                                       const std::optional<KeysetCursor>& cursor,
                                                       const std::optional<std::string>& ns) {
  JobFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = ns;
  return list_jobs_filtered_after(f, limit, cursor);
}

Result<std::vector<Job>> RedisStorage::list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit,
                                                                const std::optional<KeysetCursor>& cursor) {
  if (limit <= 0) return std::vector<Job>{};
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto jobs, load_candidates(*conn, keys_, filter.status));
  std::erase_if(jobs, [&](const Job& j) { return !keep(j, filter); });
  return keyset_jobs(std::move(jobs), limit, cursor);
}

Result<std::vector<std::string>> RedisStorage::keyset_page(Connection& c, const std::string& key,
                                                           const std::optional<KeysetCursor>& after,
                                                           std::uint64_t limit) {
  std::vector<std::string> out;
  if (limit == 0) return out;
  // Redis reads counts and ranks as signed 64-bit numbers.
  limit = std::min<std::uint64_t>(limit, INT64_MAX);
  const std::string n = std::to_string(limit);
  if (!after) return members(c, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", n});
  KESTAL_TRY_ASSIGN(auto r, c.run({"ZREVRANK", key, after->id}));
  if (r->type == REDIS_REPLY_INTEGER) {
    // The member is still there: the page follows it in the set's own order.
    const std::uint64_t rank = static_cast<std::uint64_t>(r->integer);
    // A stop past the last rank means the end ("-1"), also where the sum
    // would leave the signed range.
    const bool to_end = limit > static_cast<std::uint64_t>(INT64_MAX) - rank;
    return members(c, {"ZREVRANGE", key, std::to_string(rank + 1), to_end ? "-1" : std::to_string(rank + limit)});
  }
  KESTAL_TRY(check(*r));
  // The member has gone: first the members of its score that sort below it,
  // then the lower scores.
  const std::string score = std::to_string(after->value);
  KESTAL_TRY_ASSIGN(auto same, members(c, {"ZRANGEBYSCORE", key, score, score}));
  for (auto it = same.rbegin(); it != same.rend(); ++it)
    if (*it < after->id) out.push_back(std::move(*it));
  if (out.size() >= limit) {
    out.resize(limit);
    return out;
  }
  KESTAL_TRY_ASSIGN(auto lower, members(c, {"ZREVRANGEBYSCORE", key, "(" + score, "-inf", "LIMIT", "0",
                                            std::to_string(limit - out.size())}));
  for (auto& m : lower) out.push_back(std::move(m));
  return out;
}

}  // namespace kestal::storage::redis
