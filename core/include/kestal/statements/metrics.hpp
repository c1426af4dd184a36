// Statements over per-attempt measurements (`task_metrics`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 8 columns in the order of `MetricEntry`'s fields.
const std::vector<std::string>& task_metric_columns();

// Absent namespace: DEFAULT on PostgreSQL, column left out on SQLite.
Result<sql::Statement> insert_task_metric(sql::Dialect d, const MetricEntry& e);
// PostgreSQL: all entries in one statement (not cacheable); no entries:
// SELECT 1 FROM "task_metrics" WHERE 1=0.
Result<sql::Statement> insert_task_metrics_batch(std::span<const MetricEntry> entries);

// The most rows one listing reads.
inline constexpr std::int64_t kMetricsPageLimit = 10000;

struct TaskMetricQuery {
  std::int64_t since = 0;  // recorded_at >= since
  std::optional<std::string> task_name;
  std::optional<std::string> namespace_;
  // A listing asks for every row of its window; the bound keeps one read finite.
  // A query that names no limit reads up to the bound, not nothing.
  std::int64_t limit = kMetricsPageLimit;
};
// Newest first; filters in the order time, task, namespace; at most `limit` rows.
sql::Statement select_task_metrics_page(sql::Dialect d, const TaskMetricQuery& q);
sql::Statement select_task_metric_ids_before(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement count_task_metrics_before(sql::Dialect d, std::int64_t cutoff);
sql::Statement delete_task_metrics_by_ids(sql::Dialect d, std::vector<std::string> ids);
sql::Statement delete_task_metrics_for_jobs(sql::Dialect d, std::vector<std::string> job_ids);

}  // namespace kestal::statements
