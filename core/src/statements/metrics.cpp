#include "kestal/statements/metrics.hpp"

#include "kept_text.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kMetrics{"task_metrics"};

}  // namespace

const std::vector<std::string>& task_metric_columns() {
  static const auto& cols = *new std::vector<std::string>{"id",           "task_name", "job_id",      "wall_time_ns",
                                                          "memory_bytes", "succeeded", "recorded_at", "namespace"};
  return cols;
}

namespace {

std::vector<Cell> metric_cells(const MetricEntry& e) {
  return {text(e.id), text(e.task_name), text(e.job_id), int8(e.wall_time_ns), int8(e.memory_bytes),
          boolean(e.succeeded), int8(e.recorded_at), opt_text(e.namespace_)};
}

// metric_cells() as binds: an absent namespace is DEFAULT in the text
// (PostgreSQL) or a column left out (SQLite), never a bind.
void append_metric_binds(std::vector<Value>& b, const MetricEntry& e) {
  b.push_back(text(e.id));
  b.push_back(text(e.task_name));
  b.push_back(text(e.job_id));
  b.push_back(int8(e.wall_time_ns));
  b.push_back(int8(e.memory_bytes));
  b.push_back(boolean(e.succeeded));
  b.push_back(int8(e.recorded_at));
  if (e.namespace_) b.push_back(text(*e.namespace_));
}

Result<Statement> render_task_metrics(Dialect d, std::span<const MetricEntry> entries) {
  Insert ins("task_metrics", task_metric_columns());
  for (const auto& e : entries) ins.values(metric_cells(e));
  return ins.render(d);
}

MetricEntry sample_metric(bool ns, std::size_t row) {
  const std::string tag = '-' + std::to_string(row);
  const auto base = 1'000'000 + 100 * static_cast<std::int64_t>(row);
  return {"sample-id" + tag, "sample-task" + tag, "sample-job" + tag, base + 1, base + 2, row % 2 == 0, base + 3,
          ns ? std::optional<std::string>("sample-namespace" + tag) : std::nullopt};
}

// `rows` samples, all with a namespace or none.
detail::KeptText keep_metric_shape(Dialect d, bool ns, std::size_t rows) {
  std::vector<MetricEntry> samples;
  std::vector<Value> binds;
  for (std::size_t row = 0; row < rows; ++row) {
    samples.push_back(sample_metric(ns, row));
    append_metric_binds(binds, samples.back());
  }
  return detail::keep_text(render_task_metrics(d, samples), binds);
}

// Batches of up to this many rows, all with a namespace or all without, keep
// their text; others are rendered afresh.
constexpr std::size_t kKeptBatchRows = 16;

}  // namespace

// A metric row is written for every finished job: its text is kept per
// dialect and presence of the namespace (see kept_text.hpp).
Result<Statement> insert_task_metric(Dialect d, const MetricEntry& e) {
  static const std::array<detail::KeptText, 4> shapes = [] {
    std::array<detail::KeptText, 4> out;
    for (const auto dialect : {Dialect::Postgres, Dialect::Sqlite})
      for (const bool ns : {false, true}) out[detail::dialect_index(dialect) * 2 + (ns ? 1 : 0)] = keep_metric_shape(dialect, ns, 1);
    return out;
  }();
  const detail::KeptText& k = shapes[detail::dialect_index(d) * 2 + (e.namespace_ ? 1 : 0)];
  if (!k.kept) return render_task_metrics(d, std::span<const MetricEntry>(&e, 1));
  std::vector<Value> binds;
  binds.reserve(8);
  append_metric_binds(binds, e);
  return detail::with_binds_prepared(k, std::move(binds));
}

// The same for the rows of a PostgreSQL batch, per number of rows and
// presence of the namespace, each shape rendered on its first use.
Result<Statement> insert_task_metrics_batch(std::span<const MetricEntry> entries) {
  if (entries.empty() || entries.size() > kKeptBatchRows) return render_task_metrics(Dialect::Postgres, entries);
  const bool ns = entries.front().namespace_.has_value();
  for (const auto& e : entries)
    if (e.namespace_.has_value() != ns) return render_task_metrics(Dialect::Postgres, entries);
  static detail::KeptOnFirstUse<2 * kKeptBatchRows> shapes;
  const detail::KeptText& k = shapes.get((entries.size() - 1) * 2 + (ns ? 1 : 0),
                                         [&] { return keep_metric_shape(Dialect::Postgres, ns, entries.size()); });
  if (!k.kept) return render_task_metrics(Dialect::Postgres, entries);
  std::vector<Value> binds;
  binds.reserve(entries.size() * 8);
  for (const auto& e : entries) append_metric_binds(binds, e);
  return detail::with_binds_prepared(k, std::move(binds));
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
