// The maintenance scans of RedisStorage: timed-out and orphaned running jobs,
// and the bulk cancellations of Pending jobs (expired, a task's revoked, a
// queue's purged), plus the move of finished jobs still indexed as live into
// the archive. Sets are walked with SSCAN in pages, each page's documents read
// with one MGET, and each page's moves sent in one round trip. A move is
// applied only while the job's document is still the one read, so a job
// claimed between the read and the move keeps running and keeps its indexes;
// a cancelled job's Pending dependents are cancelled by its cascade, in
// bounded steps (cascades.hpp), once every job the call selects is archived.
#include <algorithm>
#include <charconv>
#include <functional>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "documents.hpp"
#include "guarded.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/storage/bulk_progress.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "set_pages.hpp"

namespace kestal::storage::redis {

namespace {

constexpr std::string_view kDependencyCancelled = "dependency cancelled";
// Pages of the Pending set an expiry pass indexes, on a store written before
// the expiry index existed: some 10,000 jobs.
constexpr std::size_t kExpiryIndexPages = 20;

// A live job as read: its document text and the parsed job.
struct ReadJob {
  std::string text;
  Job job;
};

// The live documents of `ids`, in order; absent ones are passed over, one that
// does not parse fails the read.
Result<std::vector<ReadJob>> read_live(Connection& c, const Keys& keys, const std::vector<std::string>& ids) {
  std::vector<std::string> doc_keys;
  doc_keys.reserve(ids.size());
  for (const auto& id : ids) doc_keys.push_back(keys.job(id));
  KESTAL_TRY_ASSIGN(auto docs, mget(c, doc_keys));
  std::vector<ReadJob> out;
  out.reserve(docs.size());
  for (auto& d : docs) {
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto job, parse_job(*d));
    out.push_back({std::move(*d), std::move(job)});
  }
  return out;
}

bool in_namespace(const Job& job, const std::optional<std::string>& ns) { return !ns || job.namespace_ == ns; }

// The move of a job read as `read` to its final status `done`, leaving its
// live status `previous`; applied only while the document is unchanged.
GuardedMove final_move(const Keys& keys, const ReadJob& read, const Job& done, JobStatus previous,
                       std::int64_t now) {
  GuardedMove m{keys.job(read.job.id), read.text, {}};
  queue_archive_moves(m.commands, keys, done, previous, done.to_json(), now);
  return m;
}

// For each job, whether an archived entry under its id exists already; one
// round trip.
Result<std::vector<bool>> archived_already(Connection& c, const Keys& keys, const std::vector<const ReadJob*>& jobs) {
  std::vector<bool> out;
  if (jobs.empty()) return out;
  std::vector<Command> cmds;
  cmds.reserve(jobs.size());
  for (const auto* r : jobs) cmds.push_back({"EXISTS", keys.archived(r->job.id)});
  KESTAL_TRY_ASSIGN(auto replies, c.pipeline(cmds));
  out.reserve(replies.size());
  for (const auto& r : replies) {
    KESTAL_TRY_ASSIGN(auto n, integer_of(*r));
    out.push_back(n > 0);
  }
  return out;
}

// The moves of a bulk cancellation: a script call each `bulk_moves` jobs,
// each its own round trip, so that another client's command waits behind one
// short call at most. The jobs others wait on become roots of `cascade`,
// held for the caller, which steps it later; `count` grows by the jobs moved.
// A stop of the caller's (db::StopCheck) ends it between two calls.
Result<void> bulk_moves(Connection& c, const Keys& keys, std::span<const JobMove> moves, std::int64_t now,
                        const std::string& cascade, CascadeProgress& progress, std::uint64_t& count,
                        std::size_t* other_status = nullptr, const CascadeSet& set = {}) {
  const std::size_t per_call = std::max<std::size_t>(cascade_tuning().bulk_moves, 1);
  for (std::size_t first = 0; first < moves.size(); first += per_call) {
    if (db::stop_requested()) return std::unexpected(db::stopped_error().core());
    const auto call = moves.subspan(first, std::min(per_call, moves.size() - first));
    const CascadeCall held{cascade, 0, cascade_lease_until(now_ms()), set};
    KESTAL_TRY_ASSIGN(auto done, run_job_moves(c, keys, call, now, held, progress));
    for (const auto d : done) {
      if (d == MoveOutcome::Moved) ++count;
      if (d == MoveOutcome::OtherStatus && other_status) ++*other_status;
    }
    if (cascade_tuning().after_step) cascade_tuning().after_step();
  }
  return {};
}

JobMove bulk_cancel_move(std::string id, std::string_view error) {
  JobMove m;
  m.id = std::move(id);
  m.expected = JobStatus::Pending;
  m.final_status = JobStatus::Cancelled;
  m.error = std::string(error);
  m.cascade_reason = std::string(kDependencyCancelled);
  return m;
}

// Cancels the Pending jobs of `jobs` (the index of `set`) with `set.error`,
// as `operation`: the number cancelled. The index is read in pages, and each
// page's jobs archived by moves guarded by their status (a job a scheduler
// claimed keeps running); the jobs that others wait on become roots of one
// cascade, named `cascade`, which is stepped only once the whole index has
// been read. So every job of the set ends with its error and is counted,
// also one that waits on another job of it, whatever the order in which the
// index is read. A call that stops part way says how many it had cancelled;
// the cascade, kept in the store with the set, is finished by a call again
// (it has the same name) or by the maintenance, and a job of the set it
// reaches ends with the set's error then too.
Result<std::uint64_t> cancel_pending(ConnectionPool& pool, const Keys& keys, const std::string& jobs,
                                     const CascadeSet& set, std::string_view operation, const std::string& cascade,
                                     std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool.acquire());
  std::uint64_t count = 0;
  CascadeProgress progress;
  auto walked = walk_set(*conn, jobs, [&](const std::vector<std::string>& ids) -> Result<Walk> {
    std::vector<JobMove> moves;
    moves.reserve(ids.size());
    for (const auto& id : ids) moves.push_back(bulk_cancel_move(id, set.error));
    KESTAL_TRY(bulk_moves(*conn, keys, moves, now, cascade, progress, count, nullptr, set));
    return Walk::More;
  });
  // A call that stops part way counts every job it cancelled, those of the
  // cascade too.
  if (!walked) return std::unexpected(stopped_part_way(operation, count + progress.cancelled, walked.error()));
  if (auto finished = finish_cascade(*conn, keys, cascade, progress); !finished)
    return std::unexpected(stopped_part_way(operation, count + progress.cancelled, finished.error()));
  warn_passed_over(progress);
  return count;
}

// The name of the cascade of a bulk cancellation of `what`.
std::string bulk_cascade(std::string_view operation, std::string_view what) {
  return fmt::format("{}:{}:{}", operation, what.size(), what);
}

// The owner of an execution claim: the text before its last ':' (the whole
// value when it has none).
std::string_view claim_owner(std::string_view claim) {
  const auto colon = claim.rfind(':');
  return colon == std::string_view::npos ? claim : claim.substr(0, colon);
}

// The time and the epoch of an execution claim ("<owner>:<ms>.<epoch>"; the
// epoch is left out by a claim written without one); none for a value of
// another form.
struct ClaimStamp {
  std::int64_t claimed_at = 0;
  std::optional<std::int64_t> epoch;
};
std::optional<ClaimStamp> claim_stamp(std::string_view claim) {
  const auto colon = claim.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = claim.substr(colon + 1);
  const auto dot = rest.find('.');
  ClaimStamp out;
  const std::string_view ms = rest.substr(0, dot);
  if (std::from_chars(ms.data(), ms.data() + ms.size(), out.claimed_at).ptr != ms.data() + ms.size() || ms.empty())
    return std::nullopt;
  if (dot == std::string_view::npos) return out;
  const std::string_view epoch = rest.substr(dot + 1);
  std::int64_t e = 0;
  if (epoch.empty() || std::from_chars(epoch.data(), epoch.data() + epoch.size(), e).ptr != epoch.data() + epoch.size())
    return std::nullopt;
  out.epoch = e;
  return out;
}

// Walks the Running set a page at a time, handing `page` each page's ids with
// their execution claims (none where a job holds none).
Result<void> walk_running_claims(
    Connection& conn, const Keys& keys,
    const std::function<Result<Walk>(const std::vector<std::string>&, const std::vector<std::optional<std::string>>&)>&
        page) {
  return walk_set(conn, keys.status_set(JobStatus::Running), [&](const std::vector<std::string>& ids) -> Result<Walk> {
    std::vector<std::string> claim_keys;
    claim_keys.reserve(ids.size());
    for (const auto& id : ids) claim_keys.push_back(keys.key({"exec_claim", id}));
    KESTAL_TRY_ASSIGN(auto claims, mget(conn, claim_keys));
    return page(ids, claims);
  });
}

}  // namespace

Result<std::vector<Job>> RedisStorage::list_timed_out_jobs(std::int64_t now, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  std::vector<Job> out;
  const auto full = static_cast<std::size_t>(kTimedOutPage);
  KESTAL_TRY(walk_set(*conn, keys_.status_set(JobStatus::Running),
                      [&](const std::vector<std::string>& ids) -> Result<Walk> {
                        KESTAL_TRY_ASSIGN(auto jobs, read_live(*conn, keys_, ids));
                        for (auto& r : jobs) {
                          if (!in_namespace(r.job, ns) || !r.job.started_at) continue;
                          std::int64_t deadline = 0;
                          // A deadline past the signed range has passed already.
                          const bool overflow = __builtin_add_overflow(*r.job.started_at, r.job.timeout_ms, &deadline);
                          if (!overflow && deadline >= now) continue;
                          out.push_back(std::move(r.job));
                          if (out.size() == full) return Walk::Stop;
                        }
                        return Walk::More;
                      }));
  return out;
}

Result<std::vector<std::pair<Job, std::string>>> RedisStorage::list_orphaned_claims(
    std::span<const std::string> live_worker_ids, const std::optional<std::string>& ns) {
  std::vector<std::pair<Job, std::string>> out;
  if (live_worker_ids.empty()) return out;
  const std::unordered_set<std::string_view> live(live_worker_ids.begin(), live_worker_ids.end());
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY(walk_running_claims(*conn, keys_,
                                 [&](const std::vector<std::string>& ids,
                                     const std::vector<std::optional<std::string>>& claims) -> Result<Walk> {
                        std::vector<std::string> orphan_ids;
                        std::vector<std::string> owners;
                        for (std::size_t i = 0; i < ids.size(); ++i) {
                          if (!claims[i]) continue;
                          const std::string_view owner = claim_owner(*claims[i]);
                          if (live.contains(owner)) continue;
                          orphan_ids.push_back(ids[i]);
                          owners.emplace_back(owner);
                        }
                        if (orphan_ids.empty()) return Walk::More;
                        std::vector<std::string> doc_keys;
                        for (const auto& id : orphan_ids) doc_keys.push_back(keys_.job(id));
                        KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
                        for (std::size_t i = 0; i < orphan_ids.size(); ++i) {
                          if (!docs[i]) continue;
                          KESTAL_TRY_ASSIGN(auto job, parse_job(*docs[i]));
                          if (!in_namespace(job, ns) || job.status != JobStatus::Running) continue;
                          out.emplace_back(std::move(job), std::move(owners[i]));
                        }
                        return Walk::More;
                      }));
  return out;
}

Result<std::vector<OwnedClaim>> RedisStorage::list_claims_of(std::string_view owner, std::int64_t since,
                                                             const std::optional<std::string>& ns, std::size_t limit) {
  std::vector<OwnedClaim> out;
  if (limit == 0) return out;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The claims' time index, from `since` on, oldest first, a page at a time:
  // each page goes on after the last time the one before took whole, so a
  // claim that leaves the index meanwhile makes the walk miss none.
  const std::string index = keys_.key({"exec_claims", "by_time"});
  std::string from = std::to_string(since);
  for (bool last = false; !last && out.size() < limit;) {
    KESTAL_TRY_ASSIGN(auto page, range(*conn, {"ZRANGEBYSCORE", index, from, "+inf", "WITHSCORES", "LIMIT", "0",
                                               std::to_string(kScanPage)}));
    // Members and their times, in pairs.
    const std::size_t n = page.size() / 2;
    std::vector<std::string> ids;
    if (n < kScanPage) {
      last = true;
      for (std::size_t i = 0; i < n; ++i) ids.push_back(std::move(page[2 * i]));
    } else if (const std::string& end = page[2 * n - 1]; page[1] != end) {
      // The claims of the page's last time may go on in the next page: they
      // are read there.
      for (std::size_t i = 0; i < n && page[2 * i + 1] != end; ++i) ids.push_back(std::move(page[2 * i]));
      from = end;
    } else {
      // A page of one time (many jobs of one claim): that time whole.
      KESTAL_TRY_ASSIGN(ids, range(*conn, {"ZRANGEBYSCORE", index, end, end}));
      from = "(" + end;
    }
    std::vector<std::string> claim_keys;
    claim_keys.reserve(ids.size());
    for (const auto& id : ids) claim_keys.push_back(keys_.key({"exec_claim", id}));
    KESTAL_TRY_ASSIGN(auto claims, mget(*conn, claim_keys));
    std::vector<OwnedClaim> owned;
    std::vector<std::string> doc_keys;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!claims[i] || claim_owner(*claims[i]) != owner) continue;
      const auto stamp = claim_stamp(*claims[i]);
      if (!stamp || stamp->claimed_at < since) continue;
      owned.push_back(OwnedClaim{ids[i], 0, stamp->epoch});
      doc_keys.push_back(keys_.job(ids[i]));
    }
    if (owned.empty()) continue;
    KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
    for (std::size_t i = 0; i < owned.size() && out.size() < limit; ++i) {
      if (!docs[i]) continue;
      KESTAL_TRY_ASSIGN(auto job, parse_job(*docs[i]));
      if (!in_namespace(job, ns) || job.status != JobStatus::Running) continue;
      owned[i].attempt = job.retry_count;
      out.push_back(std::move(owned[i]));
    }
  }
  return out;
}

// Pending jobs with an expiry time sit in the expiry index (`jobs:expiry`,
// scored by that time) from their enqueue until they are archived, so an
// expiry pass reads only the entries that are due. A store written before the
// index existed is indexed from its Pending set by the passes, a bounded
// number of pages each, so that no pass holds its worker for long: the cursor
// where the next one goes on is `jobs:expiry:cursor`, and the marker
// `jobs:expiry:indexed` says that the walk is done.
Result<std::uint64_t> RedisStorage::expire_pending_jobs(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string index = keys_.key({"jobs", "expiry"});
  const std::string marker = keys_.key({"jobs", "expiry", "indexed"});
  const std::string cursor_key = keys_.key({"jobs", "expiry", "cursor"});
  KESTAL_TRY_ASSIGN(auto state, conn->pipeline({{"EXISTS", marker}, {"GET", cursor_key}}));
  KESTAL_TRY_ASSIGN(auto marked, integer_of(*state[0]));
  if (marked == 0) {
    KESTAL_TRY_ASSIGN(auto from, optional_text_of(*state[1]));
    std::string cursor = from.value_or("0");
    for (std::size_t page = 0; page < kExpiryIndexPages; ++page) {
      KESTAL_TRY_ASSIGN(auto got, scan_page(*conn, keys_.status_set(JobStatus::Pending), cursor));
      cursor = std::move(got.first);
      const auto& ids = got.second;
      std::vector<std::string> doc_keys;
      doc_keys.reserve(ids.size());
      for (const auto& id : ids) doc_keys.push_back(keys_.job(id));
      KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
      std::vector<Command> adds;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!docs[i]) continue;
        auto job = parse_job(*docs[i]);
        if (!job || !job->expires_at) continue;
        adds.push_back({"ZADD", index, fmt::format("{}", *job->expires_at), ids[i]});
      }
      if (!adds.empty()) KESTAL_TRY(run_pipeline(*conn, adds));
      if (cursor == "0") break;
    }
    if (cursor == "0") {
      KESTAL_TRY(run_pipeline(*conn, {{"SET", marker, "1"}, {"DEL", cursor_key}}));
    } else {
      KESTAL_TRY(conn->run({"SET", cursor_key, cursor}));
    }
  }

  // Pages of due entries (expires_at < now). An entry whose job is gone
  // leaves the index; one whose job is not Pending (claimed, or not yet due by
  // its exact time) or does not read back is kept and paged past. As for a
  // purge, the jobs others wait on become roots of one cascade, stepped once
  // every due job is archived. (The cascades that other callers left part
  // way are the maintenance's other duty: finish_cut_cascades.)
  const std::string cascade = "expire_pending_jobs";
  std::uint64_t count = 0;
  CascadeProgress progress;
  const auto expire_due = [&]() -> Result<void> {
    std::size_t kept = 0;
    for (;;) {
      KESTAL_TRY_ASSIGN(auto ids, range(*conn, {"ZRANGEBYSCORE", index, "-inf", fmt::format("({}", now), "LIMIT",
                                                fmt::format("{}", kept), fmt::format("{}", kScanPage)}));
      if (ids.empty()) return {};
      std::vector<std::string> doc_keys;
      doc_keys.reserve(ids.size());
      for (const auto& id : ids) doc_keys.push_back(keys_.job(id));
      KESTAL_TRY_ASSIGN(auto docs, mget(*conn, doc_keys));
      std::vector<Command> gone;
      std::vector<JobMove> moves;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!docs[i]) {
          gone.push_back({"ZREM", index, ids[i]});
          continue;
        }
        auto job = parse_job(*docs[i]);
        if (!job || job->status != JobStatus::Pending || !job->expires_at || *job->expires_at >= now) {
          ++kept;
          continue;
        }
        moves.push_back(bulk_cancel_move(job->id, "expired"));
      }
      if (!gone.empty()) KESTAL_TRY(run_pipeline(*conn, gone));
      // A job claimed since the read keeps its entry until it is archived.
      KESTAL_TRY(bulk_moves(*conn, keys_, moves, now, cascade, progress, count, &kept));
      if (ids.size() < kScanPage) return {};
    }
  };
  if (auto expired = expire_due(); !expired)
    return std::unexpected(stopped_part_way("expire_pending_jobs", count + progress.cancelled, expired.error()));
  if (auto finished = finish_cascade(*conn, keys_, cascade, progress); !finished)
    return std::unexpected(stopped_part_way("expire_pending_jobs", count + progress.cancelled, finished.error()));
  warn_passed_over(progress);
  return count;
}

Result<CutCascades> RedisStorage::finish_cut_cascades(std::int64_t now, std::chrono::milliseconds budget) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  CascadeProgress progress;
  const auto left = finish_abandoned_cascades(*conn, keys_, now, budget, progress);
  warn_passed_over(progress);
  if (!left) return std::unexpected(left.error());
  if (*left) return CutCascades{progress.cancelled, true};
  // None left: a page of the sweep for jobs whose cascade was lost; the
  // cascades it starts are the next pass's.
  auto& sweep = orphans_->get();
  std::string cursor;
  {
    std::lock_guard lock(sweep.mutex);
    cursor = sweep.cursor;
  }
  KESTAL_TRY_ASSIGN(const bool started, sweep_orphans(*conn, keys_, cursor, now_ms()));
  {
    std::lock_guard lock(sweep.mutex);
    sweep.cursor = std::move(cursor);
  }
  return CutCascades{progress.cancelled, started};
}

Result<std::uint64_t> RedisStorage::revoke_task(std::string_view task_name) {
  return cancel_pending(*pool_, keys_, keys_.by_task(task_name), {"task_name", std::string(task_name), "revoked"},
                        "revoke_task", bulk_cascade("revoke_task", task_name), now_ms());
}

Result<std::uint64_t> RedisStorage::purge_queue(std::string_view queue) {
  return cancel_pending(*pool_, keys_, keys_.by_queue(queue), {"queue", std::string(queue), "purged"}, "purge_queue",
                        bulk_cascade("purge_queue", queue), now_ms());
}

Result<std::uint64_t> RedisStorage::archive_old_jobs(std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::int64_t now = now_ms();
  std::uint64_t count = 0;
  // Failed is finished as much as Dead: a Failed job left live would stay in
  // the live indexes for ever.
  for (const JobStatus status : {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead, JobStatus::Cancelled}) {
    KESTAL_TRY(walk_set(*conn, keys_.status_set(status), [&](const std::vector<std::string>& ids) -> Result<Walk> {
      KESTAL_TRY_ASSIGN(auto jobs, read_live(*conn, keys_, ids));
      std::vector<const ReadJob*> due;
      for (const auto& r : jobs)
        if (r.job.completed_at && *r.job.completed_at < cutoff) due.push_back(&r);
      KESTAL_TRY_ASSIGN(auto archived, archived_already(*conn, keys_, due));
      std::vector<GuardedMove> moves;
      for (std::size_t i = 0; i < due.size(); ++i) {
        const ReadJob& r = *due[i];
        // The job leaves the live status it is indexed under. One archived
        // under the same id already keeps that entry as it is and is not
        // counted: only its live document and indexes go.
        if (!archived[i]) {
          moves.push_back(final_move(keys_, r, r.job, status, now));
          continue;
        }
        GuardedMove m{keys_.job(r.job.id), r.text, {}};
        queue_live_removal_moves(m.commands, keys_, r.job, status);
        moves.push_back(std::move(m));
      }
      KESTAL_TRY_ASSIGN(auto flags, run_guarded(*conn, moves));
      for (std::size_t i = 0; i < flags.size(); ++i) count += flags[i] && !archived[i] ? 1 : 0;
      return Walk::More;
    }));
  }
  return count;
}

}  // namespace kestal::storage::redis
