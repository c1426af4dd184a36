// Task logs on both SQL backends.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "held_conn.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/task_logs.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// Writes log lines with chosen times and namespaces on one held connection, then reads them back
// through the per-job read (oldest first) and the filtered query (newest first), and finally
// counts and deletes them. Results are reduced to their message texts in the order returned, so
// one comparison checks filter and order together. The rows stay in the table from step to step,
// so the deletions come last.
std::vector<std::string> messages(const std::vector<LogEntry>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

class OpsTaskLogs : public kestal::testing::HeldConnTest {
 protected:
  void write(AnyConn& c, std::string job, std::string task, std::string level, std::string msg, std::int64_t at,
             std::optional<std::string> ns, std::optional<std::string> extra = std::nullopt) {
    auto r = write_task_log(sql_conn(c), {job, task, level, msg, extra, ns}, at);
    ASSERT_OK(r);
  }
};

TEST_P(OpsTaskLogs, WriteAndRead) {
  // Written out of time order: "second" at kNow + 10 goes in before "first" at kNow, so the read
  // has to sort by time and not by insertion.
  write(held(), "j1", "t", "info", "second", kNow + 10, std::nullopt, std::string("{\"k\":1}"));
  write(held(), "j1", "t", "info", "first", kNow, std::string("ns"));
  write(held(), "j2", "u", "error", "other job", kNow + 5, std::string("ns"));

  auto lines = get_task_logs(sql_conn(held()), "j1", std::nullopt);
  ASSERT_OK(lines);
  ASSERT_EQ(messages(*lines), (std::vector<std::string>{"first", "second"}));
  const auto& second = (*lines)[1];
  EXPECT_EQ(second.job_id, "j1");
  EXPECT_EQ(second.task_name, "t");
  EXPECT_EQ(second.extra, "{\"k\":1}");
  EXPECT_EQ(second.logged_at, kNow + 10);
  EXPECT_EQ(second.namespace_, std::nullopt);
  // The length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(second.id.size(), 36u);
  EXPECT_NE(second.id, (*lines)[0].id);
  // A namespace lists only its own lines, never those written without one.
  EXPECT_EQ(messages(get_task_logs(sql_conn(held()), "j1", std::string("ns")).value()),
            (std::vector<std::string>{"first"}));
  // The read is bounded: a limit of one gives the oldest line, a negative one nothing.
  EXPECT_EQ(messages(get_task_logs(sql_conn(held()), "j1", std::nullopt, 1).value()),
            (std::vector<std::string>{"first"}));
  EXPECT_TRUE(get_task_logs(sql_conn(held()), "j1", std::nullopt, -1).value().empty());
  EXPECT_TRUE(get_task_logs(sql_conn(held()), "none", std::nullopt).value().empty());
}

TEST_P(OpsTaskLogs, QueryFiltersNewestFirst) {
  write(held(), "j1", "t", "info", "old", kNow - 1, std::nullopt);
  write(held(), "j1", "t", "info", "at-since", kNow, std::nullopt);
  write(held(), "j2", "t", "error", "t-error", kNow + 1, std::string("ns"));
  write(held(), "j3", "u", "error", "u-error", kNow + 2, std::string("ns"));
  struct Case {
    const char* what;
    // Filled in the order since, task, level, namespace, limit; an empty optional leaves that
    // filter out.
    statements::TaskLogQuery q;
    std::vector<std::string> want;
  };
  // Starting at kNow drops "old" at kNow - 1. The cases from kNow - 5 let it in, so there the
  // namespace or the limit alone must keep it out.
  const Case cases[] = {
      {"since is inclusive", {kNow, std::nullopt, std::nullopt, std::nullopt, 10},
       {"u-error", "t-error", "at-since"}},
      {"level", {kNow, std::nullopt, std::string("error"), std::nullopt, 10}, {"u-error", "t-error"}},
      {"task and level", {kNow, std::string("t"), std::string("error"), std::nullopt, 10}, {"t-error"}},
      {"namespace", {kNow - 5, std::nullopt, std::nullopt, std::string("ns"), 10}, {"u-error", "t-error"}},
      {"limit keeps the newest", {kNow - 5, std::nullopt, std::nullopt, std::nullopt, 2}, {"u-error", "t-error"}},
      {"limit 0", {kNow - 5, std::nullopt, std::nullopt, std::nullopt, 0}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto got = query_task_logs(sql_conn(held()), k.q);
    ASSERT_OK(got);
    EXPECT_EQ(messages(*got), k.want);
  }
  // The fallback 9 differs from the expected count, so a failed call cannot pass as a match.
  EXPECT_EQ(count_task_logs_before(sql_conn(held()), kNow).value_or(9), 1u);  // strictly before
  // j1 has two lines and j3 one, which makes 3; the empty job list below must delete nothing, not
  // everything.
  EXPECT_EQ(delete_task_logs_for_jobs(sql_conn(held()), {"j1", "j3"}).value_or(0), 3u);
  EXPECT_EQ(delete_task_logs_for_jobs(sql_conn(held()), {}).value_or(9), 0u);
  // Since 0 and without filters this reads whatever is left: the one line of j2.
  EXPECT_EQ(messages(query_task_logs(sql_conn(held()), {0, std::nullopt, std::nullopt, std::nullopt, 10}).value()),
            (std::vector<std::string>{"t-error"}));
}

KESTAL_BOTH_DIALECTS(OpsTaskLogs);

}  // namespace
}  // namespace kestal::storage::sql_common
