// The end of an attempt on either SQL backend: completion (single and in a
// batch), retry, the returns to Pending and progress.
//
// An operation given an Attempt fences it first, inside its own transaction:
// on PostgreSQL the job row is then held FOR UPDATE until the write commits,
// on SQLite the IMMEDIATE transaction holds the write lock from the start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json.hpp"
#include "kestal/model/error.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// What the fence checks for `attempt` of the job.
Fence fence_of(std::string_view job_id, const Attempt& attempt, const std::optional<std::string>& ns);

// Inside the caller's write transaction: the attempt (when given) must still
// hold the job, else ClaimLost; the job row stays locked on PostgreSQL.
Result<void> check_attempt_in_tx(SqlConn tx, std::string_view job_id, const std::optional<Attempt>& attempt,
                                 const std::optional<std::string>& ns, std::int64_t now);

// Running -> Complete with `result`, archived, in one transaction. No Running
// job (in the namespace): JobNotFound; a lost attempt: ClaimLost.
Result<void> complete_job(SqlConn c, std::string_view job_id, const std::optional<Bytes>& result,
                          const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                          std::int64_t now);

// Completes the items in one transaction, each with a metric row (succeeded,
// memory 0, the job's namespace). An item whose job is not Running (in the
// namespace), or whose attempt fails the fence, is skipped without writing;
// the skipped ids come back in input order. A database error rolls the whole
// batch back.
Result<std::vector<std::string>> complete_jobs(SqlConn c, std::span<const CompletedJob> items,
                                               const std::optional<std::string>& ns, std::int64_t now);

// Running -> Pending at `retry_at`, retry_count + 1, claim released; one
// transaction. Errors as complete_job.
Result<void> retry_job(SqlConn c, std::string_view job_id, std::int64_t retry_at,
                       const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                       std::int64_t now);

// A failed attempt ended in one transaction: its error row (failed_at = now),
// then the retry (as retry_job) or the move to the dead letters (as
// move_to_dead_letter, fenced on the attempt, not shed). Any refusal or error
// rolls back all of it, the error row included.
Result<void> fail_attempt(SqlConn c, const FailedAttempt& failed, const std::optional<std::string>& ns,
                          const std::optional<Attempt>& attempt, std::int64_t now);

// Running -> Pending at `scheduled_at`, retry_count and claim kept. Without an
// attempt a single statement; with one, fenced in a transaction.
Result<void> reschedule_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at,
                            const std::optional<std::string>& ns, const std::optional<Attempt>& attempt,
                            std::int64_t now);

// Running -> Pending at `scheduled_at`, claim released, retry count kept;
// fenced on the attempt in the same transaction.
Result<void> hand_back_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at,
                           const std::optional<std::string>& ns, const Attempt& attempt, std::int64_t now);

// Running -> Pending at `scheduled_at` with the cancel flag cleared and the
// claim released; false (nothing written) for a job that is not Running.
Result<bool> requeue_job(SqlConn c, std::string_view job_id, std::int64_t scheduled_at);

// Stores the progress of a live job (0..100, else Other "progress must be
// between 0 and 100" before any statement); no live job: JobNotFound.
Result<void> update_progress(SqlConn c, std::string_view job_id, std::int32_t progress,
                             const std::optional<std::string>& ns);

}  // namespace kestal::storage::sql_common
