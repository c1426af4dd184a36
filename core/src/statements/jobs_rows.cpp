/*
 * Turns rows read from the jobs table into Job values, and judges the small state rows read to
 * learn whether a worker still holds an attempt or has been asked to stop. The full row is
 * converted through the summary one, so a field added to the summary reaches both.
 */
#include "kestal/statements/jobs_rows.hpp"

namespace kestal::statements {

// A code that names no known status reads as Pending instead of raising an error.
JobStatus job_status_from_column(std::int64_t code) {
  return job_status_from_code(code).value_or(JobStatus::Pending);
}

Job to_job(JobSummaryRow row) {
  Job j;
  j.id = std::move(row.id);
  j.queue = std::move(row.queue);
  j.task_name = std::move(row.task_name);
  j.status = job_status_from_column(row.status);
  j.priority = row.priority;
  j.created_at = row.created_at;
  j.scheduled_at = row.scheduled_at;
  j.started_at = row.started_at;
  j.completed_at = row.completed_at;
  j.retry_count = row.retry_count;
  j.max_retries = row.max_retries;
  j.error = std::move(row.error);
  j.timeout_ms = row.timeout_ms;
  j.unique_key = std::move(row.unique_key);
  j.progress = row.progress;
  j.metadata = std::move(row.metadata);
  j.notes = std::move(row.notes);
  j.cancel_requested = row.cancel_requested != 0;
  j.expires_at = row.expires_at;
  j.result_ttl_ms = row.result_ttl_ms;
  j.namespace_ = std::move(row.namespace_);
  j.has_deps = row.has_deps;
  j.debounce_key = std::move(row.debounce_key);
  return j;
}

Job to_job(JobRow row) {
  // Moving the summary part out leaves the row's own two byte columns as they are.
  Job j = to_job(static_cast<JobSummaryRow&&>(row));
  j.payload = std::move(row.payload);
  j.result = std::move(row.result);
  return j;
}

// A missing row, another status, another attempt or another namespace all give the same claim_lost
// error. A worker on attempt 2 fails here once retry_count is 3.
Result<void> check_attempt_state(const std::optional<JobAttemptState>& row, std::string_view job_id,
                                 std::int32_t attempt, const std::optional<std::string>& ns) {
  const bool holds = row && row->status == job_status_code(JobStatus::Running) && row->retry_count == attempt &&
                     (!ns || (row->namespace_ && *row->namespace_ == *ns));
  if (!holds) return std::unexpected(CoreError::claim_lost(std::string(job_id)));
  return {};
}

bool cancel_requested_for(const std::optional<JobCancelState>& row, const std::optional<std::string>& ns) {
  if (!row || !row->cancel_requested) return false;
  // A row without a namespace does not match a given one; with none given, every row is accepted.
  if (ns && row->namespace_ != ns) return false;
  return true;
}

}  // namespace kestal::statements
