/*
 * Deletes old rows in bounded batches, and counts what a retention sweep would find. purge_batch
 * wraps purge_batch_in_tx in a write transaction, which selects one batch of ids for a kind and
 * then deletes by those ids. The purge_in_batches loop repeats a caller's batch function until a
 * batch comes back short or the cap is reached. Archived jobs go through purge_job_related_rows,
 * which removes the rows that refer to them as well.
 */
#include "kestal/storage/sql_common/purge.hpp"

#include "kestal/db/transaction.hpp"
#include "kestal/model/job.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/dependencies.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/metrics.hpp"
#include "kestal/statements/replay.hpp"
#include "kestal/statements/task_logs.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

// Keeps the order of the ids: five ids with size 2 give chunks of 2, 2 and 1. An empty input gives
// no chunks.
std::vector<std::vector<std::string>> chunk_ids(std::span<const std::string> ids, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  // A step of 0 would never advance `start`. id_lists passes 0 for an empty list on PostgreSQL.
  if (size == 0) size = 1;
  for (std::size_t start = 0; start < ids.size(); start += size) {
    const auto n = std::min(size, ids.size() - start);
    out.emplace_back(ids.begin() + static_cast<std::ptrdiff_t>(start),
                     ids.begin() + static_cast<std::ptrdiff_t>(start + n));
  }
  return out;
}

// PostgreSQL gets all ids in a single list; otherwise each list holds at most kIdChunk ids.
std::vector<std::vector<std::string>> id_lists(SqlConn c, std::span<const std::string> ids) {
  return chunk_ids(ids, c.postgres() ? ids.size() : kIdChunk);
}

// An error from a batch ends the sweep at once, and the total counted so far is lost with it.
Result<std::uint64_t> purge_in_batches(const PurgeBatch& batch, std::int64_t cutoff) {
  std::uint64_t total = 0;
  for (std::uint32_t batches = 0;; ) {
    // Tested before the next batch, so exactly kPurgeBatchCap batches can run. If the last
    // permitted one is short, the loop returns below without the warning.
    if (batches == kPurgeBatchCap) {
      KESTAL_WARN(kPurgeLogTarget,
                  "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes next tick",
                  kPurgeBatchCap, total);
      return total;
    }
    KESTAL_TRY_ASSIGN(auto n, batch(cutoff));
    total = sat_add_u(total, n);
    ++batches;
    // A short batch means the select ran out of rows. A backlog that is an exact multiple of the
    // batch size costs one more batch, which finds 0 rows and ends the loop. The batch function
    // must therefore use kPurgeBatchSize as its own limit, or the sweep stops early.
    if (n < static_cast<std::uint64_t>(kPurgeBatchSize)) return total;
  }
}

// Without a cutoff the first sweep is skipped, but rows with their own TTL are still swept,
// measured against `now`. Each sweep has its own batch cap.
Result<std::uint64_t> purge_with_ttl_in_batches(const PurgeBatch& no_ttl_batch, const PurgeBatch& ttl_batch,
                                                std::optional<std::int64_t> cutoff, std::int64_t now) {
  std::uint64_t first = 0;
  if (cutoff) {
    KESTAL_TRY_ASSIGN(first, purge_in_batches(no_ttl_batch, *cutoff));
  }
  KESTAL_TRY_ASSIGN(auto second, purge_in_batches(ttl_batch, now));
  return sat_add_u(first, second);
}

namespace {

Result<std::vector<std::string>> select_ids(SqlConn tx, const sql::Statement& st) {
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st));
  return read_texts(rows);
}

Result<std::uint64_t> run_count(SqlConn tx, const sql::Statement& st) {
  return affected(tx.execute(st));
}

// The limit is kPurgeBatchSize throughout, the number purge_in_batches compares with. For the TTL
// kinds `cutoff` is the current time, as purge_with_ttl_in_batches passes it.
sql::Statement select_for(sql::Dialect d, PurgeKind kind, std::int64_t cutoff) {
  switch (kind) {
    case PurgeKind::DeadByAge: return st::select_dead_letter_ids_before(d, cutoff, kPurgeBatchSize);
    case PurgeKind::DeadNoTtl: return st::select_dead_letter_ids_expired_no_ttl(d, cutoff, kPurgeBatchSize);
    case PurgeKind::DeadTtl: return st::select_dead_letter_ids_ttl_expired(d, cutoff, kPurgeBatchSize);
    case PurgeKind::TaskLogsByAge: return st::select_task_log_ids_before(d, cutoff, kPurgeBatchSize);
    case PurgeKind::MetricsByAge: return st::select_task_metric_ids_before(d, cutoff, kPurgeBatchSize);
    case PurgeKind::JobErrorsByAge: return st::select_job_error_ids_before(d, cutoff, kPurgeBatchSize);
    case PurgeKind::CompletedByAge:
      return st::select_archived_ids_completed_before(d, job_status_code(JobStatus::Complete), cutoff,
                                                      kPurgeBatchSize);
    case PurgeKind::ArchivedNoTtl: return st::select_archived_ids_expired_no_ttl(d, cutoff, kPurgeBatchSize);
    case PurgeKind::ArchivedTtl: return st::select_archived_ids_ttl_expired(d, cutoff, kPurgeBatchSize);
  }
  // Reached only by a value outside the enum. The switch in purge_batch_in_tx then returns an
  // error, so the ids selected here are not deleted.
  return st::select_dead_letter_ids_before(d, cutoff, kPurgeBatchSize);
}

}  // namespace

// The caller must supply the transaction, so that the select and the deletes act as one unit.
Result<std::uint64_t> purge_batch_in_tx(SqlConn tx, PurgeKind kind, std::int64_t cutoff) {
  const auto d = tx.dialect();
  KESTAL_TRY_ASSIGN(auto ids, select_ids(tx, select_for(d, kind, cutoff)));
  switch (kind) {
    case PurgeKind::DeadByAge:
    case PurgeKind::DeadNoTtl:
    case PurgeKind::DeadTtl: return run_count(tx, st::delete_dead_letters_by_ids(d, std::move(ids)));
    case PurgeKind::TaskLogsByAge: return run_count(tx, st::delete_task_logs_by_ids(d, std::move(ids)));
    case PurgeKind::MetricsByAge: return run_count(tx, st::delete_task_metrics_by_ids(d, std::move(ids)));
    case PurgeKind::JobErrorsByAge: return run_count(tx, st::delete_job_errors_by_ids(d, std::move(ids)));
    // Completed jobs also lose their errors, logs and metrics; the archived kinds below leave
    // those rows in place.
    case PurgeKind::CompletedByAge: return purge_job_related_rows(tx, ids, true);
    case PurgeKind::ArchivedNoTtl:
    case PurgeKind::ArchivedTtl: return purge_job_related_rows(tx, ids, false);
  }
  return std::unexpected(CoreError::other("unknown purge kind"));
}

// On SQLite an immediate transaction takes the write lock before the select, so the delete need
// not upgrade a read lock.
Result<std::uint64_t> purge_batch(SqlConn c, PurgeKind kind, std::int64_t cutoff) {
  return c.write_transaction(db::TxMode::Immediate,
                             [&](SqlConn tx) { return purge_batch_in_tx(tx, kind, cutoff); });
}

// Returns the number of archived rows removed. Dependent rows are not added, so purge_in_batches
// compares jobs with its batch size and not a mixed sum.
Result<std::uint64_t> purge_job_related_rows(SqlConn tx, std::span<const std::string> ids, bool with_job_rows) {
  if (ids.empty()) return std::uint64_t{0};
  const auto d = tx.dialect();
  const auto chunks = chunk_ids(ids, kIdChunk);
  std::vector<std::vector<std::string>> complete;
  complete.reserve(chunks.size());
  // The status is read from the archived rows, so this must run before they are deleted.
  // complete[i] holds the ids of chunks[i] that finished as Complete, and may be empty.
  for (const auto& chunk : chunks) {
    KESTAL_TRY_ASSIGN(auto done, select_ids(tx, st::select_archived_ids_in_status(
                                                    d, chunk, job_status_code(JobStatus::Complete))));
    complete.push_back(std::move(done));
  }
  // The archived rows go first: on PostgreSQL this delete waits for an enqueue
  // that holds one of them as an accepted dependency, so the edges deleted
  // below include the one that enqueue wrote.
  auto removed = run_count(tx, st::delete_archived_by_ids(d, std::vector<std::string>(ids.begin(), ids.end())));
  if (!removed) return removed;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // complete[i] is spent here and can be moved; chunks[i] is needed again by the statements that
    // follow.
    KESTAL_TRY(run_count(tx, st::delete_dependencies_of_jobs(d, chunks[i], std::move(complete[i]))));
    KESTAL_TRY(run_count(tx, st::delete_replay_history_for_jobs(d, chunks[i])));
  }
  if (with_job_rows) {
    for (const auto& chunk : chunks) {
      KESTAL_TRY(run_count(tx, st::delete_job_errors_for_jobs(d, chunk)));
      KESTAL_TRY(run_count(tx, st::delete_task_logs_for_jobs(d, chunk)));
      KESTAL_TRY(run_count(tx, st::delete_task_metrics_for_jobs(d, chunk)));
    }
  }
  return removed;
}

namespace {

// The COUNT(*) of `stmt`, or 0 without a cutoff (nothing runs then).
Result<std::int64_t> count_if(SqlConn c, const std::optional<std::int64_t>& cutoff,
                              sql::Statement (*make)(sql::Dialect, std::int64_t)) {
  if (!cutoff) return std::int64_t{0};
  KESTAL_TRY_ASSIGN(auto rows, c.query(make(c.dialect(), *cutoff)));
  return st::read_required_count(rows);
}

}  // namespace

// Counts without deleting. The queries run one after another with no transaction opened here, so
// under concurrent writes the counts may belong to slightly different moments.
Result<RetentionCounts> dry_run_retention(SqlConn c, const RetentionCutoffs& cutoffs, std::int64_t now) {
  RetentionCounts out;
  struct Count {
    std::int64_t* into;
    std::optional<std::int64_t> cutoff;
    sql::Statement (*make)(sql::Dialect, std::int64_t);
  };
  // Archived jobs and dead letters have two entries each, one for rows under the general cutoff
  // and one for rows with their own TTL. Both add to the same field: 3 and 2 raise it by 5. The
  // TTL entries use `now`, so they run even when no cutoff is set.
  const Count counts[] = {
      {&out.archived_jobs, cutoffs.archived_jobs, st::count_archived_expired_no_ttl},
      {&out.archived_jobs, now, st::count_archived_ttl_expired},
      {&out.dead_letter, cutoffs.dead_letter, st::count_dead_letters_expired_no_ttl},
      {&out.dead_letter, now, st::count_dead_letters_ttl_expired},
      {&out.task_logs, cutoffs.task_logs, st::count_task_logs_before},
      {&out.task_metrics, cutoffs.task_metrics, st::count_task_metrics_before},
      {&out.job_errors, cutoffs.job_errors, st::count_job_errors_before},
  };
  for (const auto& p : counts) {
    KESTAL_TRY_ASSIGN(auto n, count_if(c, p.cutoff, p.make));
    *p.into = sat_add(*p.into, n);
  }
  return out;
}

}  // namespace kestal::storage::sql_common
