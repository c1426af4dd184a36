/*
 * Writes and reads the error rows of a job's attempts, both paths first looking the job up when a
 * namespace is given and treating a miss as nothing to do, not as an error.
 */
#include "kestal/storage/sql_common/job_errors.hpp"

#include <algorithm>
#include <utility>


#include "kestal/common/uuid.hpp"
#include "kestal/sql/value.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/storage/sql_common/archive.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

// A negative limit becomes 0 and one above the cap becomes the cap, so -5 asks for 0 rows.
std::int64_t history_row_cap(std::int64_t limit) {
  return std::clamp<std::int64_t>(limit, 0, kMaxHistoryRowsPerRead);
}

namespace {

// With a namespace, whether the job is found in it (live or archived); without
// one there is nothing to check.
Result<bool> job_in_namespace(SqlConn c, std::string_view job_id, const std::optional<std::string>& ns) {
  if (!ns) return true;
  KESTAL_TRY_ASSIGN(auto job, get_job(c, job_id, ns));
  return job.has_value();
}

}  // namespace

Result<void> record_job_error(SqlConn c, std::string_view job_id, std::int32_t attempt, std::string_view error,
                              const std::optional<std::string>& ns, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto found, job_in_namespace(c, job_id, ns));
  // Success with nothing written: the caller can't tell this from a recorded error.
  if (!found) return {};
  const JobError row{new_uuid(), std::string(job_id), attempt, std::string(error), now};
  KESTAL_TRY(c.execute(st::insert_job_error(c.dialect(), row)));
  return {};
}

// Columns are read by position: row id, job id, attempt, error text, time. A failed read shows
// only in the check after all five.
Result<JobError> read_job_error(const db::Row& r) {
  RowReader rd;
  JobError e{rd(r.text(0)), rd(r.text(1)), rd(r.i32(2)), rd(r.text(3)), rd(r.i64(4))};
  if (rd.failed()) return std::unexpected(rd.error());
  return e;
}

Result<std::vector<JobError>> get_job_errors(SqlConn c, std::string_view job_id,
                                             const std::optional<std::string>& ns, std::int64_t limit) {
  KESTAL_TRY_ASSIGN(auto found, job_in_namespace(c, job_id, ns));
  // The same answer as for a job without errors.
  if (!found) return std::vector<JobError>{};
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_job_errors_for_job(c.dialect(), job_id, history_row_cap(limit))));
  return read_all<JobError>(rows, read_job_error);
}

}  // namespace kestal::storage::sql_common
