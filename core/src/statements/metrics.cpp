#include "kestal/statements/metrics.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kMetrics{"task_metrics"};

}  // namespace

const std::vector<std::string>& task_metric_columns() {
  static const std::vector<std::string> cols = {"id",        "task_name", "job_id",      "wall_time_ns",
                                                "memory_bytes", "succeeded", "recorded_at", "namespace"};
  return cols;
}

Result<Statement> insert_task_metric(Dialect d, const MetricEntry& e) {
  return Insert("task_metrics", task_metric_columns())
      .values({text(e.id), text(e.task_name), text(e.job_id), int8(e.wall_time_ns), int8(e.memory_bytes),
               boolean(e.succeeded), int8(e.recorded_at), opt_text(e.namespace_)})
      .render(d);
}

Result<Statement> insert_task_metrics_batch(std::span<const MetricEntry> entries) {
  Insert ins("task_metrics", task_metric_columns());
  for (const auto& e : entries)
    ins.values({text(e.id), text(e.task_name), text(e.job_id), int8(e.wall_time_ns), int8(e.memory_bytes),
                boolean(e.succeeded), int8(e.recorded_at), opt_text(e.namespace_)});
  return ins.render(Dialect::Postgres);
}

Statement select_task_metrics_page(Dialect d, const TaskMetricQuery& q) {
  Select s("task_metrics", kMetrics.cols(std::span<const std::string>(task_metric_columns())));
  s.where(ge(kMetrics["recorded_at"], int8(q.since)));
  if (q.task_name) s.where(eq(kMetrics["task_name"], text(*q.task_name)));
  if (q.namespace_) s.where(eq(kMetrics["namespace"], text(*q.namespace_)));
  return s.order_by({desc(kMetrics["recorded_at"])}).limit(q.limit).render(d);
}

Statement select_task_metric_ids_before(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  return Select("task_metrics", {kMetrics["id"]})
      .where(lt(kMetrics["recorded_at"], int8(cutoff)))
      .limit(limit)
      .render(d);
}

Statement count_task_metrics_before(Dialect d, std::int64_t cutoff) {
  return Select("task_metrics", {count_all()}).where(lt(kMetrics["recorded_at"], int8(cutoff))).render(d);
}

Statement delete_task_metrics_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("task_metrics").where(in_list(kMetrics["id"], text_list(std::move(ids)))).render(d);
}

Statement delete_task_metrics_for_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete("task_metrics").where(in_list(kMetrics["job_id"], text_list(std::move(job_ids)))).render(d);
}

}  // namespace kestal::statements
