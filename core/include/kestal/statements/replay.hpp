// Statements over `replay_history`: one row per replay of a job.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// All eight columns; an absent optional value is DEFAULT on PostgreSQL and a
// left-out column on SQLite (NULL either way).
Result<sql::Statement> insert_replay_history(sql::Dialect d, const ReplayHistoryEntry& e);
// The records of one source job, in `ReplayHistoryEntry` field order, newest first.
// With `limit`, at most that many rows (a negative limit reads nothing).
sql::Statement select_replay_history_for_job(sql::Dialect d, std::string_view original_job_id,
                                             std::optional<std::int64_t> limit = std::nullopt);
// Records whose source job is listed (the replayed side is not matched).
sql::Statement delete_replay_history_for_jobs(sql::Dialect d, std::vector<std::string> original_job_ids);

}  // namespace kestal::statements
