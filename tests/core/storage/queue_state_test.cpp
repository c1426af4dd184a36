// Pausing and resuming queues on both SQL backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/queue_state.hpp"
#include "storage_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::count_rows;

using kestal::testing::kNow;

// Checks go two ways: through list_paused_queues, and through SQL that reads queue_state directly,
// which also shows what the listing leaves out, such as the row count and the stored time.
class QsQueueState : public kestal::testing::ConnDialectTest {
 protected:
  // Sorts by byte value, so callers compare against a sorted list and need not rely on the order
  // the query returns. A failed listing is recorded as a test failure before the empty vector
  // comes back, so it cannot pass for "nothing paused".
  std::vector<std::string> paused(std::int64_t limit = kMaxHistoryRowsPerRead) {
    auto names = list_paused_queues(sc(), limit);
    EXPECT_OK(names);
    if (!names) return {};
    std::sort(names->begin(), names->end());
    return *names;
  }
  // Placeholders differ by dialect: $1 on Postgres, ? otherwise. Anything but exactly one row
  // fails the test and gives -1, which keeps the row access below in range.
  std::int64_t paused_at(const std::string& name) {
    auto st = sql::Statement{"SELECT paused_at FROM queue_state WHERE queue_name = " +
                                 std::string(sc().postgres() ? "$1" : "?"),
                             {sql::text(name)}, false};
    auto rows = sc().query(st);
    EXPECT_TRUE(rows && rows->size() == 1) << (rows ? "no single row" : rows.error().message());
    if (!rows || rows->size() != 1) return -1;
    return rows->rows[0].i64(0).value_or(-1);
  }
};

// Names are stored as given and matched exactly: case, spaces and the empty
// name make distinct queues.
TEST_P(QsQueueState, NamesAreMatchedExactly) {
  // Must stay in byte order, because paused() sorts before the comparison: space (0x20) comes
  // before "A" (0x41), then "a", and the UTF-8 lead byte of "é" (0xC3) comes last.
  const std::vector<std::string> names = {"", " a", "A", "a", "a ", "émail"};
  for (const auto& n : names) ASSERT_OK(pause_queue(sc(), n, kNow));
  EXPECT_EQ(paused(), names);

  struct Case {
    std::string resume;
    std::vector<std::string> left;
  };
  // The cases share one table and run in order, so each `left` builds on the resumes before it;
  // moving a case changes what the later ones must expect.
  const Case cases[] = {
      {"a", {"", " a", "A", "a ", "émail"}},
      {"a", {"", " a", "A", "a ", "émail"}},  // resuming twice is no error
      {"never-seen", {"", " a", "A", "a ", "émail"}},
      {"", {" a", "A", "a ", "émail"}},
      {"A", {" a", "a ", "émail"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("resume '" + k.resume + "'");
    ASSERT_OK(resume_queue(sc(), k.resume));
    EXPECT_EQ(paused(), k.left);
  }
}

TEST_P(QsQueueState, PausingAgainKeepsOneRowAndMovesTheTime) {
  ASSERT_OK(pause_queue(sc(), "q", kNow));
  EXPECT_EQ(paused_at("q"), kNow);
  // A different time tells an update from an ignored second insert: the row count stays 1 either
  // way, but paused_at moves from kNow to kNow + 5 only if the row was rewritten.
  ASSERT_OK(pause_queue(sc(), "q", kNow + 5));
  EXPECT_EQ(count_rows(sc(), "queue_state"), 1);
  EXPECT_EQ(paused_at("q"), kNow + 5);
  EXPECT_EQ(paused(), std::vector<std::string>{"q"});

  ASSERT_OK(resume_queue(sc(), "q"));
  EXPECT_EQ(count_rows(sc(), "queue_state"), 0);  // deleted, not flagged false
  ASSERT_OK(pause_queue(sc(), "q", kNow + 9));
  EXPECT_EQ(paused_at("q"), kNow + 9);
}

// A row written by other means with paused = false is not a pause, and
// resuming its queue removes it.
TEST_P(QsQueueState, UnpausedRowIsNotListed) {
  // Written with plain SQL to get a row whose flag is false. The literal depends on the backend:
  // false on Postgres, 0 otherwise.
  ASSERT_OK(sc().execute(sql::Statement{"INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('off', " +
                                            std::string(sc().postgres() ? "false" : "0") + ", 1)",
                                        {}, false}));
  ASSERT_OK(pause_queue(sc(), "on", kNow));
  EXPECT_EQ(paused(), std::vector<std::string>{"on"});
  ASSERT_OK(resume_queue(sc(), "off"));
  EXPECT_EQ(count_rows(sc(), "queue_state", "queue_name = 'off'"), 0);
  EXPECT_EQ(paused(), std::vector<std::string>{"on"});
}

TEST_P(QsQueueState, ListingIsBounded) {
  for (const char* n : {"q1", "q2", "q3"}) ASSERT_OK(pause_queue(sc(), n, kNow));
  struct Case {
    std::int64_t limit;
    std::size_t size;
  };
  // With three rows stored, a negative or zero limit gives an empty list and no error, 2 cuts the
  // list short, and 4 or INT64_MAX gives just the 3 there are.
  const Case cases[] = {{-1, 0}, {0, 0}, {2, 2}, {3, 3}, {4, 3}, {INT64_MAX, 3}};
  for (const auto& k : cases) {
    SCOPED_TRACE("limit " + std::to_string(k.limit));
    auto names = list_paused_queues(sc(), k.limit);
    ASSERT_OK(names);
    EXPECT_EQ(names->size(), k.size);
  }
}

// Even an unbounded ask reads at most the cap.
TEST_P(QsQueueState, ListingStopsAtTheCap) {
  const std::string fill =
      sc().postgres()
          ? "INSERT INTO queue_state (queue_name, paused, paused_at) "
            "SELECT 'q' || g, true, 1 FROM generate_series(1, 10001) AS g"
          : "WITH RECURSIVE n(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM n WHERE g < 10001) "
            "INSERT INTO queue_state (queue_name, paused, paused_at) SELECT 'q' || g, 1, 1 FROM n";
  ASSERT_OK(sc().execute(sql::Statement{fill, {}, false}));
  // Ties the literal 10001 in the SQL above to the constant: if the cap changes, this stops the
  // test until the fill is again one row more than the cap.
  ASSERT_EQ(count_rows(sc(), "queue_state"), kMaxHistoryRowsPerRead + 1);
  auto names = list_paused_queues(sc(), INT64_MAX);
  ASSERT_OK(names);
  EXPECT_EQ(static_cast<std::int64_t>(names->size()), kMaxHistoryRowsPerRead);
}

// Without its table every operation reports a storage failure.
TEST_P(QsQueueState, FailedStatementIsAStorageError) {
  ASSERT_OK(sc().execute(sql::Statement{"DROP TABLE queue_state", {}, false}));
  auto p = pause_queue(sc(), "q", kNow);
  auto r = resume_queue(sc(), "q");
  auto l = list_paused_queues(sc());
  // These stop the test if a call succeeded, since error() may only be read on a result that holds
  // no value.
  ASSERT_FALSE(p);
  ASSERT_FALSE(r);
  ASSERT_FALSE(l);
  EXPECT_EQ(p.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(l.error().kind(), CoreError::Kind::Storage);
}

KESTAL_BOTH_DIALECTS(QsQueueState);

}  // namespace
}  // namespace kestal::storage::sql_common
