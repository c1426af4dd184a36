// Task metrics on both SQL backends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "held_conn.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/metrics.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::sql_conn;

using kestal::testing::kNow;

class OpsTaskMetrics : public kestal::testing::HeldConnTest {};

TEST_P(OpsTaskMetrics, RecordAndRead) {
  auto s = sql_conn(held());
  struct Row {
    const char* task;
    const char* job;
    std::int64_t at;
    std::optional<std::string> ns;
  };
  const Row rows[] = {{"t", "j1", kNow - 1, std::nullopt},
                      {"t", "j2", kNow, std::nullopt},
                      {"u", "j3", kNow + 1, std::string("ns")},
                      {"t", "j4", kNow + 2, std::string("ns")}};
  for (const auto& r : rows)
    ASSERT_TRUE(record_metric(s, {r.task, r.job, 1500, 2048, std::string(r.job) != "j2", r.ns}, r.at));
  auto jobs = [](const std::vector<MetricEntry>& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e.job_id);
    return out;
  };
  struct Case {
    const char* what;
    statements::TaskMetricQuery q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"since is inclusive, every namespace", {kNow, std::nullopt, std::nullopt, 100}, {"j4", "j3", "j2"}},
      {"task", {kNow - 10, std::string("t"), std::nullopt, 100}, {"j4", "j2", "j1"}},
      {"namespace never lists rows without one", {kNow - 10, std::nullopt, std::string("ns"), 100}, {"j4", "j3"}},
      {"task and namespace", {kNow - 10, std::string("t"), std::string("ns"), 100}, {"j4"}},
      {"bounded", {kNow - 10, std::nullopt, std::nullopt, 1}, {"j4"}},
      {"no limit named reads the whole window", {kNow - 10}, {"j4", "j3", "j2", "j1"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = get_metrics(s, k.q);
    ASSERT_OK(got);
    EXPECT_EQ(jobs(*got), k.want);
  }
  auto j2 = get_metrics(s, {kNow, std::string("t"), std::nullopt, 1}).value();
  ASSERT_EQ(j2.size(), 1u);
  EXPECT_EQ(j2[0].wall_time_ns, 1500);
  EXPECT_EQ(j2[0].memory_bytes, 2048);
  EXPECT_TRUE(j2[0].succeeded);  // j4
  auto all = get_metrics(s, {0, std::nullopt, std::nullopt, 100}).value();
  EXPECT_FALSE(all[2].succeeded);  // j2
  EXPECT_EQ(all[2].namespace_, std::nullopt);
  EXPECT_EQ(count_task_metrics_before(s, kNow).value_or(9), 1u);
  EXPECT_EQ(delete_task_metrics_for_jobs(s, {"j1", "j4", "missing"}).value_or(0), 2u);
}

KESTAL_BOTH_DIALECTS(OpsTaskMetrics);

}  // namespace
}  // namespace kestal::storage::sql_common
