// Golden texts and binds of the task metric statements, both dialects.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "golden.hpp"
#include "kestal/statements/metrics.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using sql::Type;
constexpr Dialect PG = Dialect::Postgres;
constexpr Dialect LITE = Dialect::Sqlite;

using sql::testing::check_all;
using sql::testing::ok;

TEST(OpsTaskMetricStatements, Texts) {
  MetricEntry bare{"id", "t", "j", 10, 20, true, 30, std::nullopt};
  const std::string cols =
      "SELECT \"task_metrics\".\"id\", \"task_metrics\".\"task_name\", \"task_metrics\".\"job_id\", "
      "\"task_metrics\".\"wall_time_ns\", \"task_metrics\".\"memory_bytes\", \"task_metrics\".\"succeeded\", "
      "\"task_metrics\".\"recorded_at\", \"task_metrics\".\"namespace\" FROM \"task_metrics\"";
  check_all({
      {"insert without namespace pg", [&] { return insert_task_metric(PG, bare); },
       "INSERT INTO \"task_metrics\" (\"id\", \"task_name\", \"job_id\", \"wall_time_ns\", \"memory_bytes\", "
       "\"succeeded\", \"recorded_at\", \"namespace\") VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"insert without namespace sqlite", [&] { return insert_task_metric(LITE, bare); },
       "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, `succeeded`, "
       "`recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)",
       {sql::text("id"), sql::text("t"), sql::text("j"), sql::int8(10), sql::int8(20), sql::boolean(true),
        sql::int8(30)}},
      {"page, namespace only", [] { return ok(select_task_metrics_page(PG, {7, std::nullopt, std::string("ns"), 9})); },
       cols +
           " WHERE ((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"namespace\" = $2)) ORDER BY "
           "\"task_metrics\".\"recorded_at\" DESC LIMIT $3",
       {sql::int8(7), sql::text("ns"), sql::int8(9)}},
      {"page, both filters",
       [] { return ok(select_task_metrics_page(PG, {7, std::string("t"), std::string("ns"), 9})); },
       cols +
           " WHERE (((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"task_name\" = $2)) AND "
           "(\"task_metrics\".\"namespace\" = $3)) ORDER BY \"task_metrics\".\"recorded_at\" DESC LIMIT $4",
       {sql::int8(7), sql::text("t"), sql::text("ns"), sql::int8(9)}},
      {"ids before", [] { return ok(select_task_metric_ids_before(PG, 50, 500)); },
       "SELECT \"task_metrics\".\"id\" FROM \"task_metrics\" WHERE (\"task_metrics\".\"recorded_at\" < $1) LIMIT $2",
       {sql::int8(50), sql::int8(500)}},
      {"count before", [] { return ok(count_task_metrics_before(LITE, 50)); },
       "SELECT COUNT(*) FROM `task_metrics` WHERE (`task_metrics`.`recorded_at` < ?)", {sql::int8(50)}},
      {"delete ids", [] { return ok(delete_task_metrics_by_ids(PG, {"a"})); },
       "DELETE FROM \"task_metrics\" WHERE (\"task_metrics\".\"id\" = ANY($1))",
       {sql::text_list(std::vector<std::string>{"a"})}},
      {"delete for jobs, empty", [] { return ok(delete_task_metrics_for_jobs(LITE, {})); },
       "DELETE FROM `task_metrics` WHERE (1=0)", {}},
  });
}

}  // namespace
}  // namespace kestal::statements
