// Statements over `job_errors`: one row per recorded failed attempt.
#pragma once

#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ($1..$5).
Result<sql::Statement> insert_job_error(sql::Dialect d, const JobError& e);
// The job's rows in `JobError` field order, by attempt ascending.
// With `limit`, at most that many rows (a negative limit reads nothing).
sql::Statement select_job_errors_for_job(sql::Dialect d, std::string_view job_id,
                                         std::optional<std::int64_t> limit = std::nullopt);
// Ids of at most `limit` rows with failed_at < cutoff (no order).
sql::Statement select_job_error_ids_before(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement count_job_errors_before(sql::Dialect d, std::int64_t cutoff);
sql::Statement delete_job_errors_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_job_errors_for_jobs(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace kestal::statements
