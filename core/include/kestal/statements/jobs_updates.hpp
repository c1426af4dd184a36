// The UPDATE statements over `jobs` and what their changed-row counts mean.
//
// Every SET list is fixed: a value the operation leaves unset (started_at,
// completed_at, error) is bound as NULL and clears the column. None of these
// statements is kept as a prepared statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The debounce slide (see debounce_due()): scheduled_at, optionally the payload.
// The count is not examined; the target is re-read with select_job_by_id().
Result<sql::Statement> update_job_scheduled_at(sql::Dialect d, std::string_view id, std::int64_t due);
Result<sql::Statement> update_job_schedule_and_payload(sql::Dialect d, std::string_view id, std::int64_t due,
                                                       const SharedBytes& payload);

// Pending -> Running with started_at = the claim's now. 0 rows: the candidate
// left Pending meanwhile and is skipped (see claimed()).
Result<sql::Statement> mark_job_running(sql::Dialect d, std::string_view id, std::int64_t now);
// PostgreSQL: the same for the candidates a claim holds locked, in one
// statement answering the moved jobs' rows as select_jobs_by_ids() reads them
// (in no particular order). (SQLite moves them one at a time.)
Result<sql::Statement> mark_jobs_running(std::span<const std::string> ids, std::int64_t now);
// Undoes mark_jobs_running for the jobs still Running: back to Pending, not
// started, no attempt spent.
Result<sql::Statement> unmark_jobs_running(sql::Dialect d, std::span<const std::string> ids);

// A Pending job whose row cannot be read becomes Dead with `error` and
// completed_at = now, so that claims pass it by from then on.
Result<sql::Statement> set_unreadable_job_aside(sql::Dialect d, std::string_view id, std::int64_t now,
                                                std::string_view error);

// Running -> Pending at the sleep's wake time, clearing started_at,
// completed_at and error. 0 rows: ClaimLost, and the sleep commit's
// transaction must roll back (see sleep_moved()).
Result<sql::Statement> update_sleeping_job(sql::Dialect d, std::string_view id, std::int64_t wake_at);

// Running -> Pending due now, clearing started_at, completed_at, error and the
// cancel flag. 0 rows: requeue_job answers false (see requeued()).
Result<sql::Statement> requeue_running_job(sql::Dialect d, std::string_view id, std::int64_t now);

// A claimed job handed back by the scheduler: Running -> Pending at
// `scheduled_at`, retry_count unchanged, started_at, completed_at and error
// cleared. Only a Running job moves (a job that already finished or went back
// is left alone); with `attempt` also only while its retry_count is that
// attempt. Namespace: optional scope. 0 rows: JobNotFound (see job_changed()).
Result<sql::Statement> reschedule_job_row(sql::Dialect d, std::string_view id, std::int64_t scheduled_at,
                                          const std::optional<std::string>& ns,
                                          std::optional<std::int32_t> attempt = std::nullopt);
// The same for a job handed back by the attempt that holds it: only while
// the job is Running at `attempt` and its claim, if it has one, is `owner`'s
// (of `epoch`, when both the claim and the caller know one). 0 rows: the
// attempt no longer holds the job.
Result<sql::Statement> hand_back_job_row(sql::Dialect d, std::string_view id, std::int64_t scheduled_at,
                                         const std::optional<std::string>& ns, std::int32_t attempt,
                                         std::string_view owner, std::optional<std::int64_t> epoch);
// PostgreSQL: hand_back_job_row and, when it moved the job, the deletion of
// `owner`'s claim of it, in one statement; its one row is the number of jobs
// moved (0 or 1).
Result<sql::Statement> hand_back_job_pg(std::string_view id, std::int64_t scheduled_at,
                                        const std::optional<std::string>& ns, std::int32_t attempt,
                                        std::string_view owner, std::optional<std::int64_t> epoch);

// A failed attempt retried: Running -> Pending at `retry_at`, retry_count + 1
// (added by the database), started_at, completed_at and error cleared. Guarded
// like reschedule_job_row(). 0 rows: JobNotFound and the retry transaction
// rolls back (see job_changed()).
Result<sql::Statement> retry_job_row(sql::Dialect d, std::string_view id, std::int64_t retry_at,
                                     const std::optional<std::string>& ns,
                                     std::optional<std::int32_t> attempt = std::nullopt);

// Flags a Running job for cancellation. Namespace: optional scope. 0 rows:
// request_cancel answers false (see cancel_flagged()).
Result<sql::Statement> set_job_cancel_requested(sql::Dialect d, std::string_view id,
                                                const std::optional<std::string>& ns);

// Stores a progress of 0..100 (anything else is refused with Other "progress
// must be between 0 and 100" and no statement). Namespace: optional scope.
// 0 rows: JobNotFound (see job_changed()).
Result<sql::Statement> set_job_progress(sql::Dialect d, std::string_view id, std::int32_t progress,
                                        const std::optional<std::string>& ns);

// ---- what the operations conclude from the changed-row count ------------------

// mark_job_running: the candidate was claimed.
constexpr bool claimed(std::size_t rows) { return rows > 0; }
// update_sleeping_job: nothing moved means the attempt lost the job.
Result<void> sleep_moved(std::size_t rows, std::string_view job_id);
// requeue_running_job: the answer of requeue_job.
constexpr bool requeued(std::size_t rows) { return rows > 0; }
// set_job_cancel_requested: the answer of request_cancel.
constexpr bool cancel_flagged(std::size_t rows) { return rows > 0; }
// set_job_progress, reschedule_job_row, retry_job_row: nothing changed means
// there is no such job (in the given namespace, in the guarded state).
Result<void> job_changed(std::size_t rows, std::string_view job_id);

}  // namespace kestal::statements
