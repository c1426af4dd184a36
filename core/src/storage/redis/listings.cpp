// Statistics and job listings of RedisStorage, and the keyset page over a
// sorted set that the archive listings share. Counts without a namespace are
// SCARD and SINTERCARD on the server. A job listing walks the jobs newest
// first on the server (list_page.lua), a bounded number per script call, and
// reads only the documents of the jobs it keeps; the statistics of a
// namespace read every document, in pipelined MGET pages.
#include <algorithm>
#include <atomic>
#include <climits>
#include <set>

#include <hiredis/hiredis.h>

#include "kestal/common/saturating.hpp"
#include "kestal/storage/listing_reads.hpp"
#include "documents.hpp"
#include "listings.hpp"
#include "job_scripts.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

namespace lua {
// Embedded from scripts/ (see embed.cmake).
extern const std::string_view list_page;
extern const std::string_view list_backfill;
extern const std::string_view zset_place;
extern const std::string_view keyset_page;
}  // namespace lua

namespace {

const Script& list_page_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::zset_place, lua::list_page});
  return s.script();
}
const Script& keyset_page_script() {
  static const auto& s = *new JoinedScript({lua::zset_place, lua::keyset_page});
  return s.script();
}
const Script& list_backfill_script() {
  static const auto& s = *new JoinedScript({lua::job_lib, lua::list_backfill});
  return s.script();
}

// Jobs one script call of a listing examines at most, and the largest
// status, queue or task set it reads whole (and sorts) instead of walking the
// ordered index past the jobs outside it: at the first call where the walk
// would likely pass over more jobs than the set holds, at the later ones
// (the walk did not fill the page within its budget) whenever one is that
// small.
constexpr std::int64_t kListBudget = 5000;
constexpr std::int64_t kListGather = 50000;
std::atomic<std::int64_t> list_budget{kListBudget};
// Archived jobs per step of the fill of the created-order indexes.
constexpr int kFillStep = 1000;
// Skips and wants beyond this are all the same (no store holds more jobs),
// and the script's numbers hold them exactly.
constexpr std::int64_t kListCap = std::int64_t{1} << 53;

constexpr std::array<JobStatus, 4> kArchivedStatuses = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                                         JobStatus::Cancelled};

bool archived_code(std::int32_t code) { return code >= 2 && code <= 5; }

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

Result<std::vector<std::string>> members(Connection& c, const Command& cmd) {
  KESTAL_TRY_ASSIGN(auto r, c.run(cmd));
  return strings_of(*r);
}

// Every job of a namespace, live and archived: the statistics of a namespace
// read every document (the indexes carry no namespace).
Result<std::vector<Job>> load_namespace_jobs(Connection& c, const Keys& keys, const std::string& ns) {
  KESTAL_TRY_ASSIGN(auto live_ids, members(c, {"ZRANGE", keys.key({"jobs", "all"}), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto jobs, read_listing_jobs(c, keys, live_ids, false));
  KESTAL_TRY_ASSIGN(auto archived_ids, members(c, {"ZRANGE", keys.key({"archived", "all"}), "0", "-1"}));
  KESTAL_TRY_ASSIGN(auto archived, read_listing_jobs(c, keys, archived_ids, true));
  for (auto& j : archived) jobs.push_back(std::move(j));
  std::erase_if(jobs, [&](const Job& j) { return j.namespace_ != ns; });
  return jobs;
}

// A filter value as the listing script takes it: "=" and the text, "" for none.
std::string given(const std::optional<std::string>& v) { return v ? "=" + *v : std::string(); }
std::string given(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string(); }

bool lists_archive(const std::optional<std::int32_t>& status) { return !status || archived_code(*status); }

// Fills the created-order indexes of the archive with the archived jobs they
// miss (a store written before they existed, or by a process of that time):
// nothing but a count while they miss none, else bounded steps until done.
Result<void> fill_created_indexes(Connection& c, const Keys& keys) {
  for (;;) {
    KESTAL_TRY_ASSIGN(auto step, eval(c, list_backfill_script(), {}, {keys.prefix(), std::to_string(kFillStep)}));
    KESTAL_TRY_ASSIGN(auto done, integer_of(*step));
    if (done == 1) return {};
  }
}

// One listing: script steps from the top (or after the cursor) until the
// page is full or the jobs are spent, in the order (created_at, id), live and
// archived jobs alike; the first `offset` matches are skipped.
Result<std::vector<Job>> list_page(Connection& c, const Keys& keys, const JobFilter& f, std::int64_t limit,
                                   std::int64_t offset, const std::optional<KeysetCursor>& cursor) {
  std::vector<Job> out;
  if (limit <= 0) return out;
  if (lists_archive(f.status)) KESTAL_TRY(fill_created_indexes(c, keys));
  std::int64_t want = std::min(limit, kListCap);
  std::int64_t skip = std::clamp<std::int64_t>(offset, 0, kListCap);
  std::string pos_score, pos_id;
  bool first = true;
  if (cursor) {
    pos_score = score_text(sat_sub(0, cursor->value));
    pos_id = cursor->id;
  }
  for (;;) {
    KESTAL_TRY_ASSIGN(auto r, eval(c, list_page_script(), {},
                                   {keys.prefix(), f.status ? std::to_string(*f.status) : std::string(),
                                    given(f.queue), given(f.task_name), given(f.ns), given(f.metadata_like),
                                    given(f.error_like), given(f.created_after), given(f.created_before), pos_score,
                                    pos_id, std::to_string(skip), std::to_string(want),
                                    std::to_string(list_budget.load()), std::to_string(kListGather),
                                    first ? "0" : "1"}));
    after_listing_read();
    first = false;
    KESTAL_TRY_ASSIGN(auto items, strings_of(*r));
    if (items.size() < 4 || (items.size() - 4) % 2 != 0)
      return std::unexpected(CoreError::redis("redis error: the listing script answered an unexpected list"));
    for (std::size_t i = 4; i < items.size(); i += 2) {
      KESTAL_TRY_ASSIGN(auto job, parse_job(items[i + 1]));
      if (items[i] == "1") job.debounce_key.reset();
      job.payload.clear();
      job.result.reset();
      out.push_back(std::move(job));
    }
    want -= static_cast<std::int64_t>((items.size() - 4) / 2);
    if (items[0] == "1" || want <= 0) return out;
    skip = std::strtoll(items[1].c_str(), nullptr, 10);
    pos_score = std::move(items[2]);
    pos_id = std::move(items[3]);
  }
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

void set_listing_budget(std::int64_t jobs) { list_budget = jobs > 0 ? jobs : kListBudget; }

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
  return list_page(*conn, keys_, filter, limit, offset, std::nullopt);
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
  return list_page(*conn, keys_, filter, limit, 0, cursor);
}

Result<std::vector<std::string>> RedisStorage::keyset_page(Connection& c, const std::string& key,
                                                           const std::optional<KeysetCursor>& after,
                                                           std::uint64_t limit) {
  if (limit == 0) return std::vector<std::string>{};
  // Redis reads counts and ranks as signed 64-bit numbers.
  limit = std::min<std::uint64_t>(limit, INT64_MAX);
  const std::string n = std::to_string(limit);
  if (!after) return members(c, {"ZREVRANGEBYSCORE", key, "+inf", "-inf", "LIMIT", "0", n});
  KESTAL_TRY_ASSIGN(auto r, eval(c, keyset_page_script(), {key}, {std::to_string(after->value), after->id, n}));
  return strings_of(*r);
}

}  // namespace kestal::storage::redis
