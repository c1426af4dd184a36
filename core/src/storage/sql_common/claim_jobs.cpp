#include "kestal/storage/sql_common/claim_jobs.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "kestal/common/log.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<Job> read_back(SqlConn tx, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id(tx.dialect(), id)));
  KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
  if (!job) return std::unexpected(CoreError::storage(fmt::format("job {} could not be read back", id)));
  return std::move(*job);
}

// The expired job ends Cancelled; its cascade is held for after the commit.
Result<void> expire(SqlConn tx, std::string_view id, std::int64_t now, HeldCascades& held) {
  KESTAL_TRY_ASSIGN(Job job, read_back(tx, id));
  return expire_at_claim_in_tx(tx, std::move(job), now, held);
}

// The jobs claimed in candidate order from their rows read back.
Result<std::vector<Job>> in_order(const db::Rows& rows, const std::vector<std::string>& ids) {
  KESTAL_TRY_ASSIGN(auto jobs, st::read_jobs(rows));
  std::unordered_map<std::string, Job*> by_id;
  for (auto& j : jobs) by_id.emplace(j.id, &j);
  std::vector<Job> claimed;
  claimed.reserve(ids.size());
  for (const auto& id : ids) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::unexpected(CoreError::storage(fmt::format("claimed job {} could not be read back", id)));
    claimed.push_back(std::move(*it->second));
  }
  return claimed;
}

Result<void> moved_all(std::size_t moved, std::size_t held) {
  if (moved != held) return std::unexpected(CoreError::storage(fmt::format("claim moved {} of {} held jobs", moved, held)));
  return {};
}

// Moves the chosen candidates to Running and reads them back in full, in
// candidate order. The candidates are held (row locks on PostgreSQL, the
// write lock on SQLite), so every one of them is still Pending.
Result<std::vector<Job>> mark_running(SqlConn tx, const std::vector<std::string>& ids, std::int64_t now) {
  if (ids.empty()) return std::vector<Job>{};
  if (tx.postgres()) {
    // One statement for the whole set, answering the moved rows.
    KESTAL_TRY_ASSIGN(auto moved, st::mark_jobs_running(ids, now));
    KESTAL_TRY_ASSIGN(auto rows, tx.query(moved));
    KESTAL_TRY(moved_all(rows.size(), ids.size()));
    return in_order(rows, ids);
  }
  // SQLite has no round trips to save, and its planner would walk the status
  // index for an id list: one primary-key update per job, prepared once.
  std::size_t moved = 0;
  for (const auto& id : ids) {
    auto stmt = st::mark_job_running(tx.dialect(), id, now);
    if (stmt) stmt->cacheable = true;
    KESTAL_TRY_ASSIGN(const std::size_t one, tx.execute(stmt));
    moved += one;
  }
  KESTAL_TRY(moved_all(moved, ids.size()));
  KESTAL_TRY_ASSIGN(auto rows, tx.query(kept_prepared(tx, st::select_jobs_by_ids(tx.dialect(), ids), ids.size())));
  return in_order(rows, ids);
}

// The candidates of a claim window, in order. A row that does not decode (a
// value out of range, a text that is not one) is set aside as Dead with an
// error naming the job and what was wrong, its dependents cancelled with it,
// and the walk goes on without it: one bad row must not stop every claim on
// its queue. Only a row whose id cannot be read fails the claim.
Result<std::vector<Job>> read_candidates(SqlConn tx, const db::Rows& rows, std::int64_t now, HeldCascades& held) {
  std::vector<Job> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto one = st::read_job_summary_row(r);
    if (one) {
      out.push_back(st::to_job(std::move(*one)));
      continue;
    }
    KESTAL_TRY_ASSIGN(auto id, r.text(0));
    const std::string error = fmt::format("job {} could not be read and was set aside: {}", id, one.error().message());
    KESTAL_WARN("kestal_core::storage", "job {} could not be read and was set aside: {}", escaped(id),
                one.error().message());
    KESTAL_TRY(tx.execute(st::set_unreadable_job_aside(tx.dialect(), id, now, error)));
    KESTAL_TRY(
        hold_cascade_of(tx, CascadeRoot{id, std::nullopt}, kDependencyFailed, now, held, FirstStep::AfterCommit));
  }
  return out;
}

// The ids of the candidates the walk chooses, in order; the expired ones on
// the way are cancelled.
Result<std::vector<std::string>> choose(SqlConn tx, const QueueClaim& claim, HeldCascades& held) {
  // The walk may examine up to scan_limit candidates, but it only needs more
  // than `wanted` of them when some have expired. So it first reads just
  // `wanted`; only when that page was full and an expiry left a place open
  // does it read again, up to the rest of the scan window. The expired
  // candidates are no longer Pending by then and the chosen ones stay at the
  // head of the order, so the second read returns the chosen ones followed by
  // exactly the candidates the full window would have held next.
  const auto wanted = static_cast<std::int64_t>(std::min<std::uint64_t>(claim.wanted, INT64_MAX));
  const std::int64_t first = std::min(claim.scan_limit, wanted);
  std::vector<std::string> chosen;
  std::int64_t expired = 0;
  std::unordered_set<std::string> taken;
  auto walk = [&](std::int64_t limit) -> Result<std::size_t> {
    const st::ClaimScan scan{claim.queue, claim.now, claim.ns, limit, claim.lifo};
    KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_pending_jobs_for_claim(tx.dialect(), scan)));
    KESTAL_TRY_ASSIGN(auto candidates, read_candidates(tx, rows, claim.now, held));
    // A row set aside frees its place as an expired one does.
    expired += static_cast<std::int64_t>(rows.size() - candidates.size());
    for (const auto& c : candidates) {
      if (chosen.size() >= claim.wanted) break;
      if (taken.contains(c.id)) continue;
      // Expiry is judged before anything else; a job due exactly at its expiry runs.
      if (c.expires_at && *c.expires_at < claim.now) {
        KESTAL_TRY(expire(tx, c.id, claim.now, held));
        ++expired;
        continue;
      }
      chosen.push_back(c.id);
      taken.insert(c.id);
    }
    return rows.size();
  };
  KESTAL_TRY_ASSIGN(const std::size_t read, walk(first));
  if (chosen.size() < claim.wanted && expired > 0 && static_cast<std::int64_t>(read) == first &&
      first < claim.scan_limit) {
    // The chosen ones come back too (still Pending, held by this transaction);
    // they are passed over.
    KESTAL_TRY(walk(claim.scan_limit - expired));
  }
  return chosen;
}

Result<std::vector<Job>> claim_walk(SqlConn tx, const QueueClaim& claim, HeldCascades& held) {
  KESTAL_TRY_ASSIGN(auto chosen, choose(tx, claim, held));
  return mark_running(tx, chosen, claim.now);
}

// PostgreSQL: the chosen jobs moved to Running (answering their rows) and
// their execution claims taken, with the transaction's COMMIT, in one round
// trip.
// `committed` says whether the COMMIT went out: a failure found after it can
// no longer be rolled back, and the caller hands the jobs back.
Result<LeasedQueueClaim> lease_chosen_postgres(SqlConn tx, const std::vector<std::string>& ids, std::int64_t now,
                                               std::string_view owner, std::int64_t claimed_at, bool& committed) {
  KESTAL_TRY_ASSIGN(auto moved, st::mark_jobs_running(ids, now));
  const sql::Statement statements[] = {std::move(moved), postgres_claim_insert(ids, owner, claimed_at)};
  KESTAL_TRY_ASSIGN(auto answers, tx.run_together_then_commit(statements));
  committed = !tx.postgres_conn()->in_transaction();
  KESTAL_TRY(moved_all(answers[0].rows.size(), ids.size()));
  LeasedQueueClaim out;
  KESTAL_TRY_ASSIGN(out.jobs, in_order(answers[0].rows, ids));
  KESTAL_TRY_ASSIGN(out.epochs, claims_won(ids, answers[1].rows));
  return out;
}

}  // namespace

Result<std::vector<Job>> claim_queue(SqlConn c, const QueueClaim& claim) {
  if (claim.wanted == 0) return std::vector<Job>{};
  HeldCascades held;
  auto claimed = c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    held.clear();
    return claim_walk(tx, claim, held);
  });
  if (claimed) run_cascades_or_leave_them(c, held, claim.now);
  return claimed;
}

Result<LeasedQueueClaim> claim_queue_leased(SqlConn c, const QueueClaim& claim, std::string_view owner,
                                            std::int64_t claimed_at) {
  if (claim.wanted == 0) return LeasedQueueClaim{};
  std::vector<std::string> moved;
  bool committed = false;
  HeldCascades held;
  auto got = c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<LeasedQueueClaim> {
    held.clear();
    KESTAL_TRY_ASSIGN(auto chosen, choose(tx, claim, held));
    if (chosen.empty()) return LeasedQueueClaim{};
    if (tx.postgres()) {
      moved = chosen;
      return lease_chosen_postgres(tx, chosen, claim.now, owner, claimed_at, committed);
    }
    LeasedQueueClaim out;
    KESTAL_TRY_ASSIGN(out.jobs, mark_running(tx, chosen, claim.now));
    std::vector<std::string> ids;
    ids.reserve(out.jobs.size());
    for (const auto& j : out.jobs) ids.push_back(j.id);
    KESTAL_TRY_ASSIGN(out.epochs, claim_executions_in_tx(tx, ids, owner, claimed_at));
    return out;
  });
  // The cascades of the jobs that expired on the way: their ends committed with the claim.
  if (got || committed) run_cascades_or_leave_them(c, held, claim.now);
  if (got || !committed) return got;
  // The claim failed after its commit: nobody will run these jobs, so they go
  // back to Pending, no attempt spent, and their claims of this owner go.
  KESTAL_WARN("kestal_core::storage", "claim failed after its commit, handing back {} jobs: {}", moved.size(),
              got.error().message());
  auto back = c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    KESTAL_TRY(tx.execute(st::unmark_jobs_running(tx.dialect(), moved)));
    KESTAL_TRY(tx.execute(st::delete_execution_claims_of_owner(tx.dialect(), moved, owner)));
    return {};
  });
  if (!back)
    KESTAL_WARN("kestal_core::storage", "could not hand back the jobs of a failed claim: {}", back.error().message());
  return got;
}

Result<bool> has_due_job(SqlConn c, std::string_view queue, std::int64_t now, const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_due_job_probe(c.dialect(), queue, now, ns)));
  return !rows.empty();
}

}  // namespace kestal::storage::sql_common
