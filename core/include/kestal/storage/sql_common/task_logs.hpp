// Task log lines on either SQL backend.
// Its age purge is a batch kind of storage/sql_common/purge.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/statements/task_logs.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The most lines one read returns.
inline constexpr std::int64_t kMaxTaskLogsPerRead = 10000;

struct NewTaskLog {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  std::optional<std::string> namespace_;
};

// Stores the line with a new id and logged_at = now.
Result<void> write_task_log(SqlConn c, const NewTaskLog& line, std::int64_t now);
// One job's lines, oldest first, at most min(limit, kMaxTaskLogsPerRead).
Result<std::vector<LogEntry>> get_task_logs(SqlConn c, std::string_view job_id,
                                            const std::optional<std::string>& namespace_,
                                            std::int64_t limit = kMaxTaskLogsPerRead);
// Lines across jobs, newest first, at most min(q.limit, kMaxTaskLogsPerRead).
Result<std::vector<LogEntry>> query_task_logs(SqlConn c, statements::TaskLogQuery q);
Result<std::uint64_t> count_task_logs_before(SqlConn c, std::int64_t cutoff);
Result<std::uint64_t> delete_task_logs_for_jobs(SqlConn c, std::vector<std::string> job_ids);

}  // namespace kestal::storage::sql_common
