// Statements over the log lines tasks write (`task_logs`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 8 columns in the order of `LogEntry`'s fields.
const std::vector<std::string>& task_log_columns();

// Absent extra or namespace: DEFAULT on PostgreSQL, column left out on SQLite.
Result<sql::Statement> insert_task_log(sql::Dialect d, const LogEntry& e);
// One job's lines, oldest first, at most `limit` of them (a negative limit reads nothing).
sql::Statement select_task_logs_for_job(sql::Dialect d, std::string_view job_id,
                                        const std::optional<std::string>& namespace_, std::int64_t limit);

struct TaskLogQuery {
  std::int64_t since = 0;  // logged_at >= since
  std::optional<std::string> task_name;
  std::optional<std::string> level;
  std::optional<std::string> namespace_;
  std::int64_t limit = 0;
};
// Lines across jobs, newest first; filters added in the order time, task, level, namespace.
sql::Statement select_task_logs_page(sql::Dialect d, const TaskLogQuery& q);
// Ids of at most `limit` lines logged before the cut-off.
sql::Statement select_task_log_ids_before(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement count_task_logs_before(sql::Dialect d, std::int64_t cutoff);
sql::Statement delete_task_logs_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_task_logs_for_jobs(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace kestal::statements
