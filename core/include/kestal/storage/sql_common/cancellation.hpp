// Cancelling jobs on either SQL backend: one Pending job, a live job whose
// cancellation took effect, the cooperative cancel flag, and the bulk
// cancellations of Pending jobs (expired ones, a task's, a queue's).
//
// Every job ended here takes the Pending jobs waiting on it along ("dependency
// cancelled: <id>"), in steps that follow its end (dependencies.hpp), so no
// dependent is left waiting for a job that will never complete.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/sql_common/claim_jobs.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

inline constexpr std::string_view kCancelledByRequest = "cancelled by request";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kRevoked = "revoked";
inline constexpr std::string_view kPurged = "purged";

// Cancels a Pending job (error kept, completed_at = now), archived, with its
// dependents: its cascade is done when it returns. False without writing for
// a job that is not Pending, or not in the namespace when one is given; for a
// job cancelled before whose cascade stopped part way, that cascade is
// finished first, unless a live call carries it on. A cascade that fails part way: the error says how many
// jobs (the job itself included) were cancelled, and that a call again
// cancels the rest.
Result<bool> cancel_job(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns, std::int64_t now);

// Ends a live job as Cancelled with "cancelled by request", archived, with its
// dependents. A missing job or one of another namespace: success, nothing
// written. With an attempt that no longer holds the job: ClaimLost. A cascade
// that fails part way is logged and left to maintenance: the job is ended.
Result<void> mark_cancelled(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns,
                            const std::optional<Attempt>& attempt, std::int64_t now);

// Flags a Running job (in the namespace, when given); false for any other.
Result<bool> request_cancel(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns);
// The live job's flag; false for a missing job or one outside the namespace.
Result<bool> is_cancel_requested(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns);

// Inside the claim transaction, for a candidate whose expiry passed (read
// Pending in this transaction): Cancelled with kExpiredBeforeExecution and
// completed_at = now, archived; its cascade added to `held`, for the claim to
// run once it has committed.
Result<void> expire_at_claim_in_tx(SqlConn tx, Job job, std::int64_t now, HeldCascades& held);

// Inside the caller's transaction: each job Cancelled with completed_at = now
// and `error`, archived; the cascade of all of them held (dependencies.hpp),
// to run after the commit: the dependents of each, in the jobs' order (a
// dependent two of them reach goes with the first). The jobs must have been
// read as Pending in this transaction (locked on PostgreSQL). The whole list
// goes in a number of statements that does not grow with its length. The
// cascade carries `set`, when given (dependencies.hpp).
Result<std::optional<HeldCascade>> finalize_jobs(SqlConn tx, std::vector<Job> jobs, std::int64_t now,
                                                 std::string_view error, std::string lease = {},
                                                 std::optional<CascadeSet> set = std::nullopt);

// Which Pending jobs a bulk cancellation reads.
enum class BulkCancel : std::uint8_t { Expired, OfTask, InQueue };

// One batch of a bulk cancellation in its own write transaction: at most
// `limit` (0: bulk_step_jobs()) matching Pending jobs, read so that none
// claimed meanwhile is taken (rows locked on PostgreSQL as `lock` says, the
// write lock on SQLite), finalized with the kind's error text. `arg` is the task or queue
// name (unused for Expired). Returns how many jobs the batch read and
// cancelled. The cascade of the batch's jobs, which carries the set of a
// queue's or a task's jobs (dependencies.hpp), runs after the commit; with
// `held_ids` it is held instead, its id added there (a bulk cancellation runs
// the cascades of all its batches after the last, so that a job of its set
// that waits on another of the set ends with the set's text, whatever the
// batch it falls in), leased to the call of mark `lease` (a fresh one when
// empty). `held`, when given, is set to the time the batch's transaction held
// the write lock (step_transaction()).
Result<std::uint64_t> bulk_cancel_batch(SqlConn c, BulkCancel kind, std::string_view arg, std::int64_t now,
                                        statements::BulkLock lock = statements::BulkLock::InIdOrder,
                                        std::vector<std::string>* held_ids = nullptr,
                                        const std::string& lease = {}, std::size_t limit = 0,
                                        std::chrono::steady_clock::duration* held = nullptr);

}  // namespace kestal::storage::sql_common
