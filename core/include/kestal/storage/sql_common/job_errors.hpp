// The error history of jobs on either SQL backend: one row per recorded failed
// attempt. Its age purge is a batch kind of storage/sql_common/purge.hpp, and the rows
// of purged jobs go with purge_job_related_rows there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/sql/statement.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The most rows one read of a job's errors, its replays or the paused queues
// returns.
inline constexpr std::int64_t kMaxHistoryRowsPerRead = 10000;

// A caller's limit bounded to 0..kMaxHistoryRowsPerRead (a negative limit reads nothing).
std::int64_t history_row_cap(std::int64_t limit);

// Stores one failed attempt with a new id and failed_at = now. With a
// namespace, the job is looked up first (live, then archived): when it is not
// found in that namespace nothing is written and the call succeeds. Without a
// namespace the row is written whether the job exists or not.
Result<void> record_job_error(SqlConn c, std::string_view job_id, std::int32_t attempt, std::string_view error,
                              const std::optional<std::string>& ns, std::int64_t now);
// The job's recorded failures by ascending attempt (rows of one attempt in no
// particular order), at most min(limit, kMaxHistoryRowsPerRead); a negative
// limit reads nothing. With a namespace, a job not found in it has none.
Result<std::vector<JobError>> get_job_errors(SqlConn c, std::string_view job_id,
                                             const std::optional<std::string>& ns,
                                             std::int64_t limit = kMaxHistoryRowsPerRead);

Result<JobError> read_job_error(const db::Row& r);

}  // namespace kestal::storage::sql_common
