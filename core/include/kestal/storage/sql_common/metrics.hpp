// Task metrics on either SQL backend.
// Its age purge is a batch kind of storage/sql_common/purge.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/statements/metrics.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The most rows one read returns.
inline constexpr std::int64_t kMaxMetricsPerRead = statements::kMetricsPageLimit;

struct NewMetric {
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::optional<std::string> namespace_;
};

// Stores the measurement with a new id and recorded_at = now.
Result<void> record_metric(SqlConn c, const NewMetric& m, std::int64_t now);
// Newest first, at most min(q.limit, kMaxMetricsPerRead) rows.
Result<std::vector<MetricEntry>> get_metrics(SqlConn c, statements::TaskMetricQuery q);
Result<std::uint64_t> count_task_metrics_before(SqlConn c, std::int64_t cutoff);
Result<std::uint64_t> delete_task_metrics_for_jobs(SqlConn c, std::vector<std::string> job_ids);

}  // namespace kestal::storage::sql_common
