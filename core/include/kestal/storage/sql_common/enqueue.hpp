// The transaction bodies of the enqueue forms on either SQL backend, and the
// lookups they share. Each runs on the connection of the caller's open write
// transaction; the caller (SqlStorage) checks the connection out, opens the
// transaction and retries where a form says so.
//
// Inserts report a lost race on a unique key (or an id collision) through
// `unique_violation`, so that the caller can tell it from other failures after
// the transaction has rolled back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/rules/debounce.hpp"
#include "kestal/storage/job_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// A job built once before the first attempt, with the dependencies of its request.
struct PreparedJob {
  Job job;
  std::vector<std::string> depends_on;
};
PreparedJob prepare_job(NewJob request);

// Set when an insert failed on a unique constraint.
struct InsertOutcome {
  bool unique_violation = false;
};

// The jobs row (topic and subscription taken from the notes), then one edge per
// dependency in order.
Result<void> insert_job_row(SqlConn tx, const PreparedJob& p, InsertOutcome& out);

// The dependency tests, then the row.
Result<void> insert_job_in_tx(SqlConn tx, const PreparedJob& p, InsertOutcome& out);

// The Pending or Running job holding the key in exactly this namespace (none:
// only jobs without namespace), record columns.
Result<std::optional<Job>> find_active_by_unique_key(SqlConn c, std::string_view unique_key,
                                                     const std::optional<std::string>& ns);

// The holder of the job's unique key when there is one, else the job inserted.
Result<UniqueEnqueue> enqueue_unique_in_tx(SqlConn tx, const PreparedJob& p, InsertOutcome& out);
// The same for each job, answered as if the jobs were enqueued one after
// another: a job whose key an earlier job of the batch took answers that
// job, and a job may depend only on jobs stored before it. The holders of
// all keys are read at once (one read a namespace on PostgreSQL; on SQLite
// one a list of keys within its bind limit), then the new rows go in as
// enqueue_batch_in_tx writes them, in the order of their keys, so that
// concurrent batches meet their shared keys in one order and never wait
// each on the other. On PostgreSQL a row whose key another writer stored
// after that read is skipped, and its requests answer that writer's job;
// only where that would change the batch's other answers (a job of the batch
// depends on the skipped one), or the holder is gone by the time it is read,
// does the body fail as on a unique violation, for the caller to run again.
Result<std::vector<UniqueEnqueue>> enqueue_unique_batch_in_tx(SqlConn tx, std::span<const PreparedJob> jobs,
                                                              InsertOutcome& out);

// Dependencies on a job of the batch (before or after it) pass when both are in
// the same namespace, without a read; the others are tested in the store. Rows
// go in groups of statements::kJobInsertGroup: one multi-row statement per
// group on PostgreSQL, one savepoint of single-row statements on SQLite.
Result<void> enqueue_batch_in_tx(SqlConn tx, std::span<const PreparedJob> jobs, InsertOutcome& out);

// The absorbing job of a debounced request: the first of the 8 oldest Pending
// jobs with the key in exactly this namespace that holds no execution claim.
// PostgreSQL first takes the transaction's advisory lock of (namespace, key)
// and locks the candidates.
Result<std::optional<Job>> find_debounce_target(SqlConn tx, std::string_view debounce_key,
                                                const std::optional<std::string>& ns);

// `p.job` already carries created_at = now and scheduled_at = now + window.
// With a target: slides it to debounce_due(...) (and replaces its payload when
// asked) and returns it as stored. Without: dependency tests, the max_pending
// cap (QueueFull when count + 1 > max_pending) and the insert.
Result<Job> enqueue_debounced_in_tx(SqlConn tx, const PreparedJob& p, const DebounceOptions& options,
                                    InsertOutcome& out);

}  // namespace kestal::storage::sql_common
