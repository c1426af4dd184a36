#include "kestal/storage/sql_common/claim_jobs.hpp"

#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// The claim's update runs once per claimed job: keep its prepared form on the
// connection (its text is the same for every job).
Result<sql::Statement> per_job(Result<sql::Statement> stmt) {
  if (stmt) stmt->cacheable = true;
  return stmt;
}

Result<Job> read_back(SqlConn tx, std::string_view id) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_job_by_id(tx.dialect(), id)));
  KESTAL_TRY_ASSIGN(auto job, st::read_first_job(rows));
  if (!job) return std::unexpected(CoreError::storage(fmt::format("claimed job {} could not be read back", id)));
  return std::move(*job);
}

// The expired job ends Cancelled with the jobs waiting on it.
Result<void> expire(SqlConn tx, std::string_view id, std::int64_t now) {
  KESTAL_TRY_ASSIGN(Job job, read_back(tx, id));
  return expire_at_claim_in_tx(tx, std::move(job), now);
}

Result<std::vector<Job>> claim_walk(SqlConn tx, const QueueClaim& claim) {
  const st::ClaimScan scan{claim.queue, claim.now, claim.ns, claim.scan_limit, claim.lifo};
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_pending_jobs_for_claim(tx.dialect(), scan)));
  KESTAL_TRY_ASSIGN(auto candidates, st::read_job_summaries(rows));
  std::vector<Job> claimed;
  for (const auto& c : candidates) {
    if (claimed.size() >= claim.wanted) break;
    // Expiry is judged before anything else; a job due exactly at its expiry runs.
    if (c.expires_at && *c.expires_at < claim.now) {
      KESTAL_TRY(expire(tx, c.id, claim.now));
      continue;
    }
    KESTAL_TRY_ASSIGN(const std::size_t moved, tx.execute(per_job(st::mark_job_running(tx.dialect(), c.id, claim.now))));
    if (!st::claimed(moved)) continue;
    KESTAL_TRY_ASSIGN(Job job, read_back(tx, c.id));
    claimed.push_back(std::move(job));
  }
  return claimed;
}

}  // namespace

Result<std::vector<Job>> claim_queue(SqlConn c, const QueueClaim& claim) {
  if (claim.wanted == 0) return std::vector<Job>{};
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) { return claim_walk(tx, claim); });
}

Result<bool> has_due_job(SqlConn c, std::string_view queue, std::int64_t now, const std::optional<std::string>& ns) {
  const st::ClaimScan probe{std::string(queue), now, ns, 1, false};
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_pending_jobs_for_claim(c.dialect(), probe)));
  return !rows.empty();
}

}  // namespace kestal::storage::sql_common
