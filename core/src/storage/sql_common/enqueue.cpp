#include "kestal/storage/sql_common/enqueue.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestal/rules/fanout.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Runs an insert, telling a unique violation apart.
Result<void> run_insert(SqlConn tx, const Result<sql::Statement>& stmt, InsertOutcome& out) {
  if (!stmt) return std::unexpected(stmt.error());
  auto n = tx.try_execute(*stmt);
  if (n) return {};
  if (n.error().unique_violation()) out.unique_violation = true;
  return std::unexpected(n.error().core());
}

st::NewJobRow row_of(const Job& job) { return st::new_job_row(job, topic_subscription_of(job.notes)); }

CoreError dependency_refused() { return CoreError::dependency_not_found(std::string(kDependencyRefused)); }

// The dependencies of a batch's jobs. One on a job of the batch passes when
// both are in the same namespace, without a read; with `earlier_only`, only
// when that job comes first, as a request that sees only the rows of those
// before it. The others are tested in the store, in one global order (by id)
// so that concurrent enqueues lock shared dependency rows in the same order.
Result<void> check_batch_dependencies(SqlConn tx, std::span<const PreparedJob* const> jobs, bool earlier_only) {
  struct InBatch {
    std::size_t position;
    const std::optional<std::string>* ns;
  };
  std::unordered_map<std::string_view, InBatch> batch;
  batch.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) batch.emplace(jobs[i]->job.id, InBatch{i, &jobs[i]->job.namespace_});

  std::set<std::pair<std::string, std::optional<std::string>>> outside;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const PreparedJob& p = *jobs[i];
    for (const auto& dep : p.depends_on) {
      auto in_batch = batch.find(dep);
      if (in_batch == batch.end()) {
        outside.emplace(dep, p.job.namespace_);
      } else if (*in_batch->second.ns != p.job.namespace_ || (earlier_only && in_batch->second.position >= i)) {
        return std::unexpected(dependency_refused());
      }
    }
  }
  for (const auto& [dep, ns] : outside) {
    KESTAL_TRY_ASSIGN(const bool ok, lookup_job(tx, dep, ns));
    if (!ok) return std::unexpected(dependency_refused());
  }
  return {};
}

// The jobs' rows, then their dependency edges. One multi-row statement per
// group, of a shape fixed by the row count, so that its prepared form is
// reused across groups and batches. A statement writes all its rows or none,
// and the batch runs in one transaction. On PostgreSQL every group goes in
// one round trip.
Result<void> insert_batch_rows(SqlConn tx, std::span<const PreparedJob* const> jobs, InsertOutcome& out) {
  std::vector<st::NewJobRow> rows;
  rows.reserve(jobs.size());
  for (const PreparedJob* p : jobs) rows.push_back(row_of(p->job));
  if (auto* pg = tx.postgres_conn()) {
    std::vector<sql::Statement> groups;
    for (const auto group : st::job_insert_groups(rows)) {
      KESTAL_TRY_ASSIGN(auto stmt, st::insert_job_group(tx.dialect(), group));
      groups.push_back(std::move(stmt));
    }
    if (auto ran = pg->try_run_all(groups); !ran) {
      if (ran.error().unique_violation()) out.unique_violation = true;
      return std::unexpected(ran.error().core());
    }
  } else {
    for (const auto group : st::job_insert_groups(rows))
      KESTAL_TRY(run_insert(tx, st::insert_job_group(tx.dialect(), group), out));
  }
  for (const PreparedJob* p : jobs) KESTAL_TRY(insert_dependencies(tx, p->job.id, p->depends_on));
  return {};
}

// The active holders of the requests' unique keys, by namespace and key: one
// read a namespace on PostgreSQL (the keys bound as one array), one a list of
// keys within the bind limit on SQLite, all sent together.
using Holders = std::map<std::optional<std::string>, std::unordered_map<std::string, Job>>;
Result<Holders> find_holders(SqlConn tx, std::span<const PreparedJob* const> jobs) {
  std::map<std::optional<std::string>, std::set<std::string_view>> keys;
  for (const PreparedJob* p : jobs)
    if (p->job.unique_key) keys[p->job.namespace_].insert(*p->job.unique_key);
  std::vector<sql::Statement> reads;
  for (const auto& [ns, scope] : keys) {
    const std::vector<std::string> listed(scope.begin(), scope.end());
    for (auto& chunk : chunk_ids(listed, tx.postgres() ? listed.size() : kIdChunk)) {
      const std::size_t n = chunk.size();
      reads.push_back(kept_prepared(tx, st::find_active_by_unique_keys(tx.dialect(), std::move(chunk), ns), n));
    }
  }
  Holders holders;
  if (reads.empty()) return holders;
  KESTAL_TRY_ASSIGN(auto answers, tx.run_together(reads));
  for (const auto& answer : answers) {
    KESTAL_TRY_ASSIGN(auto held, st::read_jobs(answer.rows));
    for (auto& job : held) {
      if (!job.unique_key) continue;
      std::string key = *job.unique_key;
      holders[job.namespace_].insert_or_assign(std::move(key), std::move(job));
    }
  }
  return holders;
}

// The holder of the job's key among `holders`, if any.
const Job* holder_of(const Holders& holders, const Job& job) {
  if (!job.unique_key) return nullptr;
  auto scope = holders.find(job.namespace_);
  if (scope == holders.end()) return nullptr;
  auto held = scope->second.find(*job.unique_key);
  return held == scope->second.end() ? nullptr : &held->second;
}

// PostgreSQL: the jobs' rows as insert_batch_rows writes them, but for those
// whose key another writer has stored since the holders were read, which are
// skipped (after waiting for that writer's transaction to end, where it had
// not). Answers the rows skipped; no dependency edge is written yet.
Result<std::vector<const PreparedJob*>> insert_rows_skipping_held(SqlConn tx, std::span<const PreparedJob* const> jobs,
                                                                  InsertOutcome& out) {
  std::vector<st::NewJobRow> rows;
  rows.reserve(jobs.size());
  for (const PreparedJob* p : jobs) rows.push_back(row_of(p->job));
  std::vector<sql::Statement> groups;
  for (const auto group : st::job_insert_groups(rows)) {
    KESTAL_TRY_ASSIGN(auto stmt, st::insert_job_group_skipping_held(group));
    groups.push_back(std::move(stmt));
  }
  std::vector<const PreparedJob*> skipped;
  if (groups.empty()) return skipped;
  auto ran = tx.postgres_conn()->try_run_all(groups);
  if (!ran) {
    if (ran.error().unique_violation()) out.unique_violation = true;
    return std::unexpected(ran.error().core());
  }
  std::size_t inserted = 0;
  for (const auto& answer : *ran) inserted += answer.rows.size();
  if (inserted == jobs.size()) return skipped;
  std::unordered_set<std::string> stored;
  stored.reserve(inserted);
  for (const auto& answer : *ran) {
    KESTAL_TRY_ASSIGN(auto ids, read_texts(answer.rows));
    for (auto& id : ids) stored.insert(std::move(id));
  }
  for (const PreparedJob* p : jobs)
    if (!stored.contains(p->job.id)) skipped.push_back(p);
  return skipped;
}

// A request whose row was skipped lost its key to a writer that stored it
// after the batch read the holders: it answers that writer's job, as do the
// later requests of the batch with its key, as if the batch had come after
// that writer. Where the batch's answers would change otherwise (a job of
// the batch depends on the skipped one), or the key's holder ended before it
// could be read, the race is lost as on a unique violation: the transaction
// is rolled back, for the caller to run it again.
Result<void> answer_skipped(SqlConn tx, std::span<const PreparedJob* const> skipped,
                            std::span<const PreparedJob* const> stored, std::vector<UniqueEnqueue>& result,
                            InsertOutcome& out) {
  const auto lost = [&]() -> Result<void> {
    out.unique_violation = true;
    return std::unexpected(CoreError::storage("a unique key of the batch was stored by another writer meanwhile"));
  };
  std::unordered_set<std::string_view> skipped_ids;
  for (const PreparedJob* p : skipped) skipped_ids.insert(p->job.id);
  for (const PreparedJob* p : stored)
    for (const auto& dep : p->depends_on)
      if (skipped_ids.contains(dep)) return lost();
  KESTAL_TRY_ASSIGN(const auto holders, find_holders(tx, skipped));
  std::unordered_map<std::string_view, const Job*> taken_by;
  for (const PreparedJob* p : skipped) {
    const Job* holder = holder_of(holders, p->job);
    if (!holder) return lost();
    taken_by.emplace(p->job.id, holder);
  }
  for (auto& answer : result) {
    auto taken = taken_by.find(answer.job.id);
    if (taken != taken_by.end()) answer = UniqueEnqueue{*taken->second, true};
  }
  return {};
}

}  // namespace

PreparedJob prepare_job(NewJob request) {
  std::vector<std::string> deps = request.depends_on;
  return PreparedJob{Job::create(std::move(request)), std::move(deps)};
}

Result<void> insert_job_row(SqlConn tx, const PreparedJob& p, InsertOutcome& out) {
  // The fixed-shape form: one text per dialect, so PostgreSQL keeps its
  // prepared form too and no statement is rendered per job.
  const st::NewJobRow row = row_of(p.job);
  KESTAL_TRY(run_insert(tx, st::insert_job_group(tx.dialect(), std::span<const st::NewJobRow>(&row, 1)), out));
  return insert_dependencies(tx, p.job.id, p.depends_on);
}

Result<void> insert_job_in_tx(SqlConn tx, const PreparedJob& p, InsertOutcome& out) {
  KESTAL_TRY(check_new_dependencies(tx, p.depends_on, p.job.namespace_));
  return insert_job_row(tx, p, out);
}

Result<std::optional<Job>> find_active_by_unique_key(SqlConn c, std::string_view unique_key,
                                                     const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::find_active_by_unique_key(c.dialect(), unique_key, ns)));
  return st::read_first_job(rows);
}

Result<UniqueEnqueue> enqueue_unique_in_tx(SqlConn tx, const PreparedJob& p, InsertOutcome& out) {
  if (p.job.unique_key) {
    KESTAL_TRY_ASSIGN(auto held, find_active_by_unique_key(tx, *p.job.unique_key, p.job.namespace_));
    if (held) return UniqueEnqueue{std::move(*held), true};
  }
  KESTAL_TRY(insert_job_in_tx(tx, p, out));
  return UniqueEnqueue{p.job, false};
}

Result<std::vector<UniqueEnqueue>> enqueue_unique_batch_in_tx(SqlConn tx, std::span<const PreparedJob> jobs,
                                                              InsertOutcome& out) {
  std::vector<const PreparedJob*> requests;
  requests.reserve(jobs.size());
  for (const auto& p : jobs) requests.push_back(&p);
  KESTAL_TRY_ASSIGN(auto holders, find_holders(tx, requests));
  // The answers are those of the requests taken one after another: a held key
  // answers its holder; else the first request with a key stores its job,
  // which then holds the key for the later ones.
  std::vector<UniqueEnqueue> result;
  result.reserve(jobs.size());
  std::map<std::optional<std::string>, std::unordered_map<std::string_view, std::size_t>> first_of_key;
  std::vector<const PreparedJob*> stored;
  for (const auto& p : jobs) {
    if (const auto& key = p.job.unique_key) {
      if (const Job* held = holder_of(holders, p.job)) {
        result.push_back(UniqueEnqueue{*held, true});
        continue;
      }
      auto [earlier, first] = first_of_key[p.job.namespace_].try_emplace(*key, result.size());
      if (!first) {
        result.push_back(UniqueEnqueue{result[earlier->second].job, true});
        continue;
      }
    }
    stored.push_back(&p);
    result.push_back(UniqueEnqueue{p.job, false});
  }
  // Each request saw only what the requests before it stored.
  KESTAL_TRY(check_batch_dependencies(tx, stored, true));
  // The rows in the order of their keys: two batches that share keys then
  // wait on each other's keys in one order, never each on the other.
  std::stable_sort(stored.begin(), stored.end(), [](const PreparedJob* a, const PreparedJob* b) {
    return std::tie(a->job.unique_key, a->job.namespace_) < std::tie(b->job.unique_key, b->job.namespace_);
  });
  // SQLite's write lock keeps every other writer out from the read of the
  // holders on. On PostgreSQL other batches store keys meanwhile: a row whose
  // key one of them took is skipped rather than failing the batch, and its
  // requests answer that job.
  if (!tx.postgres()) {
    KESTAL_TRY(insert_batch_rows(tx, stored, out));
    return result;
  }
  KESTAL_TRY_ASSIGN(const auto skipped, insert_rows_skipping_held(tx, stored, out));
  if (!skipped.empty()) {
    KESTAL_TRY(answer_skipped(tx, skipped, stored, result, out));
    const std::unordered_set<const PreparedJob*> gone(skipped.begin(), skipped.end());
    std::erase_if(stored, [&](const PreparedJob* p) { return gone.contains(p); });
  }
  for (const PreparedJob* p : stored) KESTAL_TRY(insert_dependencies(tx, p->job.id, p->depends_on));
  return result;
}

Result<void> enqueue_batch_in_tx(SqlConn tx, std::span<const PreparedJob> jobs, InsertOutcome& out) {
  std::vector<const PreparedJob*> all;
  all.reserve(jobs.size());
  for (const auto& p : jobs) all.push_back(&p);
  KESTAL_TRY(check_batch_dependencies(tx, all, false));
  return insert_batch_rows(tx, all, out);
}

Result<std::optional<Job>> find_debounce_target(SqlConn tx, std::string_view debounce_key,
                                                const std::optional<std::string>& ns) {
  if (tx.postgres()) KESTAL_TRY(tx.query(st::advisory_xact_lock(st::debounce_lock_key(debounce_key, ns))));
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_debounce_target(tx.dialect(), debounce_key, ns)));
  KESTAL_TRY_ASSIGN(auto candidates, st::read_job_summaries(rows));
  if (candidates.empty()) return std::optional<Job>{};
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& c : candidates) ids.push_back(c.id);
  KESTAL_TRY_ASSIGN(auto claimed_ids, claimed_job_ids(tx, ids));
  const std::set<std::string> claimed(claimed_ids.begin(), claimed_ids.end());
  for (auto& c : candidates)
    if (!claimed.contains(c.id)) return std::optional<Job>(std::move(c));
  return std::optional<Job>{};
}

Result<Job> enqueue_debounced_in_tx(SqlConn tx, const PreparedJob& p, const DebounceOptions& options,
                                    InsertOutcome& out) {
  const Job& job = p.job;
  const std::string key = job.debounce_key.value_or(std::string());
  KESTAL_TRY_ASSIGN(auto target, find_debounce_target(tx, key, job.namespace_));
  if (target) {
    const std::int64_t due = st::debounce_due(target->created_at, options.max_wait_ms, job.scheduled_at);
    if (options.replace_payload)
      KESTAL_TRY(tx.execute(st::update_job_schedule_and_payload(tx.dialect(), target->id, due, job.payload)));
    else
      KESTAL_TRY(tx.execute(st::update_job_scheduled_at(tx.dialect(), target->id, due)));
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id(tx.dialect(), target->id)));
    KESTAL_TRY_ASSIGN(auto slid, st::read_first_job(rows));
    if (!slid) return std::unexpected(CoreError::storage("debounce target vanished: " + target->id));
    return std::move(*slid);
  }
  KESTAL_TRY(check_new_dependencies(tx, p.depends_on, job.namespace_));
  if (options.max_pending) {
    KESTAL_TRY_ASSIGN(auto count_rows,
                      tx.query(st::count_jobs_in_queue_with_status(tx.dialect(), job.queue, JobStatus::Pending)));
    KESTAL_TRY_ASSIGN(const std::int64_t count, st::read_required_count(count_rows));
    // count + 1 > max_pending, written so that it cannot overflow.
    if (count >= *options.max_pending) return std::unexpected(CoreError::queue_full(job.queue, count, *options.max_pending));
  }
  KESTAL_TRY(insert_job_row(tx, p, out));
  return job;
}

}  // namespace kestal::storage::sql_common
