// The queue-state, job-error and replay statements run on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>

#include "assert_ok.hpp"
#include "held_conn.hpp"
#include "db_fixtures.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/statements/queue_state.hpp"
#include "kestal/statements/replay.hpp"

namespace kestal::statements {
namespace {

// Runs the queue-state, job-error and replay statements on the fixture's held connection and reads
// back what they left in the tables. The tests write rows through the insert or upsert builders,
// query them by column position, then delete and check what remains or how many rows went. The
// exact lists and counts expected need tables that start without other rows.
class HistoryStatementsTest : public kestal::testing::HeldConnTest {
 protected:
  // Gives the first column sorted, since the queries passed here have no ORDER BY. A failed query
  // records a failure and yields an empty list; a fatal ASSERT cannot be used in a function that
  // returns a value.
  std::vector<std::string> texts(kestal::testing::AnyConn& c, const sql::Statement& st) {
    auto rows = c.query(st);
    EXPECT_OK(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(*r.text(0));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(HistoryStatementsTest, PauseResumeAndList) {
  const auto d = dialect();
  // Pausing q at 1 and again at 2 takes the conflict path, so one row with time 2 must remain. The
  // other names show that case matters and that the empty name counts.
  for (auto [name, at] : std::vector<std::pair<std::string, std::int64_t>>{{"q", 1}, {"q", 2}, {"Q", 3}, {"", 4}})
    ASSERT_TRUE(held().execute(*upsert_queue_state(d, name, true, at)));
  EXPECT_EQ(texts(held(), select_paused_queue_names(d)), (std::vector<std::string>{"", "Q", "q"}));
  auto at = held().query(sql::Statement{"SELECT paused_at FROM queue_state WHERE queue_name = 'q'", {}, false});
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 1u) << "a second pause rewrites the one row";
  EXPECT_EQ(*at->rows[0].i64(0), 2);

  ASSERT_TRUE(held().execute(delete_queue_state(d, "q")));
  ASSERT_TRUE(held().execute(delete_queue_state(d, "never-paused")));
  // Stores a row with paused false, so its absence below comes from the select's filter.
  ASSERT_TRUE(held().execute(*upsert_queue_state(d, "off", false, 5)));
  EXPECT_EQ(texts(held(), select_paused_queue_names(d)), (std::vector<std::string>{"", "Q"}));
}

TEST_P(HistoryStatementsTest, JobErrorsListByAttemptAndCountStrictly) {
  const auto d = dialect();
  // Attempts go in as 3, 1, 2, so the ascending list read back comes from the statement's ORDER
  // BY.
  for (const auto& e : std::vector<JobError>{{"e3", "j", 3, "third", 30}, {"e1", "j", 1, "first", 10},
                                             {"e2", "j", 2, "second", 20}, {"x", "other", 1, "x", 5}})
    ASSERT_TRUE(held().execute(*insert_job_error(d, e)));
  auto rows = held().query(select_job_errors_for_job(d, "j"));
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> attempts;
  for (const auto& r : *rows) attempts.push_back(*r.i64(2));
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 2, 3}));
  auto n = held().query(count_job_errors_before(d, 20));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n->rows[0].i64(0), 2) << "a row at the cutoff is not counted";
  auto ids = texts(held(), select_job_error_ids_before(d, 20, 500));
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "x"}));
  auto gone = held().execute(delete_job_errors_for_jobs(d, {"j"}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 3u);
}

TEST_P(HistoryStatementsTest, ReplayHistoryNewestFirstWithNullOutcomes) {
  const auto d = dialect();
  ReplayHistoryEntry first{"r1", "src", "new1", 100};
  ReplayHistoryEntry second{"r2", "src", "new2", 200};
  second.original_error = "bad";
  second.original_result = Bytes{1, 2};
  ASSERT_TRUE(held().execute(*insert_replay_history(d, first)));
  ASSERT_TRUE(held().execute(*insert_replay_history(d, second)));
  auto rows = held().query(select_replay_history_for_job(d, "src"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(*rows->rows[0].text(0), "r2");
  EXPECT_EQ(*rows->rows[0].opt_bytes(4), Bytes({1, 2}));
  EXPECT_EQ(*rows->rows[0].opt_text(6), "bad");
  for (std::size_t col = 4; col < 8; ++col) EXPECT_TRUE(rows->rows[1].is_null(col)) << col;
  // History is looked up by the source job, so a replay's own id finds nothing; likewise new1 adds
  // nothing to the two rows deleted below.
  auto none = held().query(select_replay_history_for_job(d, "new1"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto gone = held().execute(delete_replay_history_for_jobs(d, {"new1", "src"}));
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 2u);
}

KESTAL_BOTH_DIALECTS(HistoryStatementsTest);

}  // namespace
}  // namespace kestal::statements
