#include "kestal/storage/sql_common/finish.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kestal/common/uuid.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/steps.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/statements/metrics.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/metrics.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The Running job, read for finishing (held FOR UPDATE on PostgreSQL).
Result<std::optional<Job>> running_job(SqlConn tx, std::string_view job_id, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_running_job(tx.dialect(), job_id, ns, true)));
  return st::read_first_job(rows);
}

Result<void> archive_completed(SqlConn tx, Job job, const std::optional<Bytes>& result, std::int64_t now) {
  job.status = JobStatus::Complete;
  job.completed_at = now;
  job.result = result;
  return archive_job(tx, job);
}

// Rows per multi-row insert when completing a batch on PostgreSQL (23
// markers a row, well under the protocol's 65535).
constexpr std::size_t kRowGroup = 100;

struct ClaimRow {
  std::string owner;
  std::optional<std::int64_t> epoch;
};

// The fence of check_fence_in_tx() on a Running job already read (in the
// namespace, when one is given) and the claims of its batch: the attempt's
// number is the job's retry count, and a claim row, when there is one, admits it.
bool attempt_holds(const Job& job, const std::optional<Attempt>& attempt,
                   const std::unordered_map<std::string, ClaimRow>& claims) {
  if (!attempt) return true;
  if (job.retry_count != attempt->number) return false;
  auto claim = claims.find(job.id);
  return claim == claims.end() || claim_admits(claim->second.owner, claim->second.epoch, attempt->owner, attempt->epoch);
}

}  // namespace

Fence fence_of(std::string_view job_id, const Attempt& attempt, const std::optional<std::string>& ns) {
  return Fence{std::string(job_id), attempt.owner, attempt.number, attempt.epoch, ns};
}

Result<void> check_attempt_in_tx(SqlConn tx, std::string_view job_id, const std::optional<Attempt>& attempt,
                                 const std::optional<std::string>& ns, std::int64_t now) {
  if (!attempt) return {};
  KESTAL_TRY(check_fence_in_tx(tx, fence_of(job_id, *attempt, ns), FenceMode{.recreate = false, .lock = true}, now));
  return {};
}

Result<void> complete_job(SqlConn c, std::string_view job_id, const std::optional<Bytes>& result,
                          const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                          std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    // One read serves both the fence and the completion: the Running job (in
    // the namespace), held until the commit.
    KESTAL_TRY_ASSIGN(auto job, running_job(tx, job_id, ns));
    if (!job) {
      if (attempt) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
      return std::unexpected(CoreError::job_not_found(std::string(job_id)));
    }
    if (attempt) {
      std::unordered_map<std::string, ClaimRow> claims;
      KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_execution_claim(tx.dialect(), job_id)));
      if (const db::Row* r = first_row(rows)) {
        RowReader rd;
        ClaimRow claim{rd(r->text(0)), rd(r->opt_i64(1))};
        if (rd.failed()) return std::unexpected(rd.error());
        claims.emplace(std::string(job_id), std::move(claim));
      }
      if (!attempt_holds(*job, attempt, claims)) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
    }
    return archive_completed(tx, std::move(*job), result, now);
  });
}

Result<std::vector<std::string>> complete_jobs(SqlConn c, std::span<const CompletedJob> items,
                                               const std::optional<std::string>& ns, std::int64_t now) {
  if (items.empty()) return std::vector<std::string>{};
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::vector<std::string>> {
    // The Running jobs of the batch and their claims, read (and on PostgreSQL
    // locked) a list of ids at a time, before anything is written. On SQLite
    // the lists are short enough for their statements' prepared forms to be
    // kept: a batch's reads and deletes are then prepared once per
    // connection, not at every write, while the other writers wait.
    const std::size_t per_list = tx.postgres() ? kIdChunk : kKeptListLength;
    std::vector<std::string> ids;
    std::unordered_set<std::string> listed;
    for (const auto& item : items)
      if (listed.insert(item.job_id).second) ids.push_back(item.job_id);
    std::unordered_map<std::string, Job> jobs;
    std::unordered_map<std::string, ClaimRow> claims;
    for (const auto& chunk : chunk_ids(ids, per_list)) {
      // Both reads in one round trip.
      const sql::Statement reads[] = {kept_prepared(tx, st::select_running_jobs(tx.dialect(), chunk, ns, true), chunk.size()),
                                      kept_prepared(tx, st::select_execution_claims(tx.dialect(), chunk), chunk.size())};
      KESTAL_TRY_ASSIGN(auto answers, tx.run_together(reads));
      KESTAL_TRY_ASSIGN(auto running, st::read_jobs(answers[0].rows));
      for (auto& j : running) jobs.emplace(j.id, std::move(j));
      for (const auto& r : answers[1].rows) {
        RowReader rd;
        auto id = rd(r.text(0));
        ClaimRow claim{rd(r.text(1)), rd(r.opt_i64(2))};
        if (rd.failed()) return std::unexpected(rd.error());
        claims.emplace(std::move(id), std::move(claim));
      }
    }

    // Each item is judged on what was read; a stale item (its job not
    // Running, or its attempt superseded) writes nothing and the batch goes on.
    // The live rows, steps and claims of the completed jobs go a list of ids
    // at a time. On PostgreSQL the archive and metric rows go a group of rows
    // per statement too; SQLite writes them per item (its prepared forms are
    // kept and a statement costs no round trip). The same rows as one
    // archive_job() and record_metric() per job.
    std::vector<std::string> stale;
    std::vector<std::string> completed;
    std::vector<Job> archived;
    std::vector<MetricEntry> metrics;
    completed.reserve(jobs.size());
    const bool grouped = tx.postgres();
    if (grouped) {
      archived.reserve(jobs.size());
      metrics.reserve(jobs.size());
    }
    for (const auto& item : items) {
      auto job = jobs.find(item.job_id);
      if (job == jobs.end() || !attempt_holds(job->second, item.attempt, claims)) {
        stale.push_back(item.job_id);
        continue;
      }
      Job& done = job->second;
      MetricEntry m{new_uuid_at(now), item.task_name, item.job_id, item.wall_time_ns, 0, true, now, done.namespace_};
      done.status = JobStatus::Complete;
      done.completed_at = now;
      done.result = item.result;
      if (grouped) {
        archived.push_back(std::move(done));
        metrics.push_back(std::move(m));
      } else {
        KESTAL_TRY(tx.execute(st::insert_archived_job(tx.dialect(), done)));
        KESTAL_TRY(tx.execute(st::insert_task_metric(tx.dialect(), m)));
      }
      completed.push_back(item.job_id);
      jobs.erase(job);  // a repeated item finds its job completed
    }
    // The writes go together, with the COMMIT: one round trip on PostgreSQL.
    std::vector<sql::Statement> writes;
    for (std::size_t i = 0; i < archived.size(); i += kRowGroup) {
      const std::size_t n = std::min(kRowGroup, archived.size() - i);
      KESTAL_TRY_ASSIGN(auto rows, st::insert_archived_jobs_batch(std::span<const Job>(archived).subspan(i, n)));
      writes.push_back(std::move(rows));
      KESTAL_TRY_ASSIGN(auto measured, st::insert_task_metrics_batch(std::span<const MetricEntry>(metrics).subspan(i, n)));
      writes.push_back(std::move(measured));
    }
    for (const auto& chunk : chunk_ids(completed, per_list)) {
      writes.push_back(kept_prepared(tx, st::delete_jobs_by_ids(tx.dialect(), chunk), chunk.size()));
      writes.push_back(kept_prepared(tx, st::delete_job_steps_for_jobs(tx.dialect(), chunk), chunk.size()));
      writes.push_back(kept_prepared(tx, st::delete_execution_claims_for_jobs(tx.dialect(), chunk), chunk.size()));
    }
    KESTAL_TRY(tx.run_together_then_commit(writes));
    return stale;
  });
}

namespace {

Result<void> retry_job_in_tx(SqlConn tx, std::string_view job_id, std::int64_t retry_at,
                             const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                             std::int64_t now) {
  KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
  const auto number = attempt ? std::optional<std::int32_t>(attempt->number) : std::nullopt;
  KESTAL_TRY_ASSIGN(auto n, tx.execute(st::retry_job_row(tx.dialect(), job_id, retry_at, ns, number)));
  KESTAL_TRY(st::job_changed(n, job_id));
  KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), job_id)));
  return {};
}

}  // namespace

Result<void> retry_job(SqlConn c, std::string_view job_id, std::int64_t retry_at,
                       const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                       std::int64_t now) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    return retry_job_in_tx(tx, job_id, retry_at, ns, attempt, now);
  });
}

Result<void> fail_attempt(SqlConn c, const FailedAttempt& failed, const std::optional<std::string>& ns,
                          const std::optional<Attempt>& attempt, std::int64_t now) {
  HeldCascades held;
  KESTAL_TRY(c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    held.clear();
    // The error row goes first: the move below checks the job and the fence,
    // and any refusal there takes the row back with it.
    const JobError row{new_uuid(), failed.job_id, failed.number, failed.error, now};
    KESTAL_TRY(tx.execute(st::insert_job_error(tx.dialect(), row)));
    if (const auto* retry = std::get_if<RetryAt>(&failed.then))
      return retry_job_in_tx(tx, failed.job_id, retry->at, ns, attempt, now);
    const auto& dead = std::get<ToDeadLetters>(failed.then);
    DeadLetterMove move{failed.error, dead.metadata, false, std::nullopt};
    if (attempt) move.fence = fence_of(failed.job_id, *attempt, dead.job.namespace_);
    if (ns && dead.job.namespace_ != ns) return std::unexpected(CoreError::job_not_found(failed.job_id));
    KESTAL_TRY(move_to_dead_letter_in_tx(tx, dead.job, move, now, held));
    return {};
  }));
  run_cascades_or_leave_them(c, held, now);
  return {};
}

Result<void> reschedule_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at,
                            const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                            std::int64_t now) {
  if (!attempt) {
    KESTAL_TRY_ASSIGN(auto n, c.execute(st::reschedule_job_row(c.dialect(), job_id, scheduled_at, ns)));
    return st::job_changed(n, job_id);
  }
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(check_attempt_in_tx(tx, job_id, attempt, ns, now));
    KESTAL_TRY_ASSIGN(auto n,
                      tx.execute(st::reschedule_job_row(tx.dialect(), job_id, scheduled_at, ns, attempt->number)));
    return st::job_changed(n, job_id);
  });
}

Result<void> hand_back_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at,
                           const std::optional<std::string>& ns, const Attempt& attempt, std::int64_t) {
  // The fence is in the statement itself: the job goes back only while the
  // attempt holds it, and its claim with it; on PostgreSQL in one statement,
  // one round trip.
  if (c.postgres()) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::hand_back_job_pg(job_id, scheduled_at, ns, attempt.number,
                                                              attempt.owner, attempt.epoch)));
    const db::Row* r = first_row(rows);
    if (!r) return std::unexpected(CoreError::storage("a hand-back answered no row"));
    KESTAL_TRY_ASSIGN(const std::int64_t moved, r->i64(0));
    if (moved == 0) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
    return {};
  }
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY_ASSIGN(auto moved, tx.execute(st::hand_back_job_row(tx.dialect(), job_id, scheduled_at, ns,
                                                                   attempt.number, attempt.owner, attempt.epoch)));
    if (moved == 0) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
    KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), job_id)));
    return {};
  });
}

Result<bool> requeue_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at) {
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<bool> {
    KESTAL_TRY_ASSIGN(auto n, tx.execute(st::requeue_running_job(tx.dialect(), job_id, scheduled_at)));
    if (!st::requeued(n)) return false;
    KESTAL_TRY(tx.execute(st::delete_execution_claim(tx.dialect(), job_id)));
    return true;
  });
}

Result<void> update_progress(SqlConn c, std::string_view job_id, std::int32_t progress,
                             const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto n, c.execute(st::set_job_progress(c.dialect(), job_id, progress, ns)));
  return st::job_changed(n, job_id);
}

}  // namespace kestal::storage::sql_common
