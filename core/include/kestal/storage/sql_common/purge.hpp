// Bounded purges of history rows on either SQL backend: each batch selects at
// most 500 ids past a cutoff and deletes them in a transaction of its own; the
// loop repeats batches while they come back full, at most 200 per pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/history_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

inline constexpr std::int64_t kPurgeBatchSize = 500;
inline constexpr std::uint32_t kPurgeBatchCap = 200;
// Most ids one statement binds per list: two lists of 450 stay well below
// SQLite's limit on bound variables.
inline constexpr std::size_t kIdChunk = 450;
inline constexpr std::string_view kPurgeLogTarget = "kestal_core::storage::sql_common::purge";

// `ids` cut, in order, into consecutive lists of at most `size` ids.
std::vector<std::vector<std::string>> chunk_ids(std::span<const std::string> ids, std::size_t size);
// The lists a statement over `ids` binds: the whole list as one array on
// PostgreSQL, lists of kIdChunk on SQLite.
std::vector<std::vector<std::string>> id_lists(SqlConn c, std::span<const std::string> ids);

// One batch: removes rows past the cutoff in a transaction of its own and
// returns how many rows of the purged table it removed.
using PurgeBatch = std::function<Result<std::uint64_t>(std::int64_t cutoff)>;

// Runs `batch` with `cutoff` until a batch removes fewer than 500 rows, at
// most 200 times (then a warning is logged). The first failing batch ends the
// loop with its error; batches that committed before it stay committed.
Result<std::uint64_t> purge_in_batches(const PurgeBatch& batch, std::int64_t cutoff);

// Two passes: with a cutoff, the rows without their own time to live that are
// older than it (`no_ttl_batch`); then always the rows whose own time to live
// has run out at `now` (`ttl_batch`). The sum of both; a failure in the first
// pass skips the second.
Result<std::uint64_t> purge_with_ttl_in_batches(const PurgeBatch& no_ttl_batch, const PurgeBatch& ttl_batch,
                                                std::optional<std::int64_t> cutoff, std::int64_t now);

// The kinds of batch.
enum class PurgeKind : std::uint8_t {
  DeadByAge,            // dead_letter: failed_at < cutoff
  DeadNoTtl,            // dead_letter: no own TTL, failed_at < cutoff
  DeadTtl,              // dead_letter: own TTL run out at `cutoff` (= now)
  TaskLogsByAge,        // task_logs: logged_at < cutoff
  MetricsByAge,         // task_metrics: recorded_at < cutoff
  JobErrorsByAge,       // job_errors: failed_at < cutoff
  CompletedByAge,       // archived_jobs: Complete, completed_at < cutoff; with errors, logs, metrics
  ArchivedNoTtl,        // archived_jobs: any status, no own TTL, completed_at < cutoff
  ArchivedTtl,          // archived_jobs: any status, own TTL run out at `cutoff` (= now)
};

// One batch inside the caller's transaction: the id selection (LIMIT 500) and
// the delete, which runs even when nothing was selected.
Result<std::uint64_t> purge_batch_in_tx(SqlConn tx, PurgeKind kind, std::int64_t cutoff);
// The same in a write transaction of its own on `c`.
Result<std::uint64_t> purge_batch(SqlConn c, PurgeKind kind, std::int64_t cutoff);

// Removes archived jobs with their dependency edges and replay history and,
// with `with_job_rows`, their job errors, task logs and task metrics; the
// count of archived rows removed is the result. Edges in which a
// removed job is the one waited for are removed only when that job completed:
// a dependency that ended without success stays unmet for its dependents.
Result<std::uint64_t> purge_job_related_rows(SqlConn tx, std::span<const std::string> ids, bool with_job_rows);

// What a retention pass would remove, table by table (a dry run). Each cutoff
// is optional; without one a table's age purge is not counted. The archive
// and dead-letter figures add the rows whose own time to live has run out at
// `now`, which are counted whatever the cutoff.
using RetentionCutoffs = kestal::RetentionCutoffs;
using RetentionCounts = kestal::RetentionCounts;
Result<RetentionCounts> dry_run_retention(SqlConn c, const RetentionCutoffs& cutoffs, std::int64_t now);

}  // namespace kestal::storage::sql_common
