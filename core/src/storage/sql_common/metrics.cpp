/*
 * Stores task metrics and reads them back a page at a time, with a count by cutoff and a delete by
 * job ids. Each function runs one dialect-specific statement on the caller's connection and opens
 * no transaction.
 */
#include "kestal/storage/sql_common/metrics.hpp"

#include <algorithm>

#include "kestal/common/uuid.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

Result<void> record_metric(SqlConn c, const NewMetric& m, std::int64_t now) {
  // The id is built from the same `now` that the row stores as its time.
  const MetricEntry e{new_uuid_at(now), m.task_name, m.job_id,   m.wall_time_ns,
                      m.memory_bytes,   m.succeeded, now,        m.namespace_};
  KESTAL_TRY(c.execute(st::insert_task_metric(c.dialect(), e)));
  return {};
}

Result<std::vector<MetricEntry>> get_metrics(SqlConn c, st::TaskMetricQuery q) {
  // A larger limit is lowered without an error, so a full page does not prove that the rows ran
  // out.
  q.limit = std::min(q.limit, kMaxMetricsPerRead);
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_task_metrics_page(c.dialect(), q)));
  return read_all<MetricEntry>(rows, [](const db::Row& r) -> Result<MetricEntry> {
    RowReader rd;
    // Columns are read by position, so this order must follow the select list.
    MetricEntry e{rd(r.text(0)),    rd(r.text(1)), rd(r.text(2)), rd(r.i64(3)),
                  rd(r.i64(4)),     rd(r.boolean(5)), rd(r.i64(6)), rd(r.opt_text(7))};
    if (rd.failed()) return std::unexpected(rd.error());
    return e;
  });
}

Result<std::uint64_t> count_task_metrics_before(SqlConn c, std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_task_metrics_before(c.dialect(), cutoff)));
  return db::count_or_zero(rows);
}

Result<std::uint64_t> delete_task_metrics_for_jobs(SqlConn c, std::vector<std::string> job_ids) {
  return affected(c.execute(st::delete_task_metrics_for_jobs(c.dialect(), std::move(job_ids))));
}

}  // namespace kestal::storage::sql_common
