// Replay history on both SQL backends: recording replays and reading a source
// job's records newest first.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/replay.hpp"
#include "storage_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::count_rows;

using kestal::testing::kNow;

// Writes replay rows with record_replay_history and reads them back with get_replay_history, both
// on the fixture's sc() connection. The read helper history() turns a failed read into a recorded
// test failure and an empty list, so a test has to check the size before it indexes an entry.
// Order and limits are compared through replay_ids(), which keeps just the replay job ids in the
// order returned. Raw SQL on the same connection counts NULLs, empties the table between cases and
// changes the schema to force failures.
class QsReplay : public kestal::testing::ConnDialectTest {
 protected:
  std::vector<ReplayHistoryEntry> history(const std::string& id, std::int64_t limit = kMaxHistoryRowsPerRead) {
    auto got = get_replay_history(sc(), id, limit);
    EXPECT_OK(got);
    return got ? *got : std::vector<ReplayHistoryEntry>{};
  }
  static std::vector<std::string> replay_ids(const std::vector<ReplayHistoryEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.replay_job_id);
    return out;
  }
};

// Every combination of present and absent outcomes comes back as stored, an
// absent one as NULL.
TEST_P(QsReplay, OutcomesRoundTrip) {
  // A zero byte and bytes that are not valid UTF-8: handling the value as text or as a C string
  // would cut or change it.
  const Bytes result = {0x00, 0xff, 0x80, 'x'};
  struct Case {
    const char* what;
    NewReplay replay;
    int nulls;  // of the four outcome columns
  };
  // After the two job ids the initialisers run source result, replay result, source error, replay
  // error, which is why "source error only" has to skip two places with nullopt.
  const Case cases[] = {
      {"no outcome", {"src", "new"}, 4},
      {"source error only", {"src", "new", std::nullopt, std::nullopt, std::string("it failed")}, 3},
      {"source result only", {"src", "new", result}, 3},
      {"empty result and error", {"src", "new", Bytes{}, std::nullopt, std::string("")}, 2},
      {"all four", {"src", "new", result, Bytes{7}, std::string("e1"), std::string("e2")}, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_OK(record_replay_history(sc(), k.replay, kNow));
    auto got = history("src");
    ASSERT_EQ(got.size(), 1u);
    const auto& e = got[0];
    EXPECT_EQ(e.id.size(), 36u);
    // The id is generated on insert, so the expected entry borrows it from the row; its length was
    // checked just before.
    EXPECT_EQ(e, (ReplayHistoryEntry{e.id, "src", "new", kNow, k.replay.original_result, k.replay.replay_result,
                                     k.replay.original_error, k.replay.replay_error}));
    // The table holds a single row here, so the four counts add up to its NULL columns. For "empty
    // result and error" they are 0 + 1 + 0 + 1 = 2, which shows that empty values are not stored
    // as NULL.
    EXPECT_EQ(count_rows(sc(), "replay_history", "original_result IS NULL") +
                  count_rows(sc(), "replay_history", "replay_result IS NULL") +
                  count_rows(sc(), "replay_history", "original_error IS NULL") +
                  count_rows(sc(), "replay_history", "replay_error IS NULL"),
              k.nulls);
    // Each case reuses the source "src" and expects exactly one row, so the row must go before the
    // next case.
    ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM replay_history", {}, false}));
  }
}

// Replays of one job list newest first; a replay of a replay belongs to the
// first replay's job; only the source side is matched.
TEST_P(QsReplay, HistoryIsPerSourceNewestFirst) {
  // The times are out of step with the insert order, so neither insertion order (b1, b3, b2) nor
  // its reverse can pass for newest first (b3, b2, b1).
  ASSERT_OK(record_replay_history(sc(), {"a", "b1"}, kNow + 10));
  ASSERT_OK(record_replay_history(sc(), {"a", "b3"}, kNow + 30));
  ASSERT_OK(record_replay_history(sc(), {"a", "b2"}, kNow + 20));
  ASSERT_OK(record_replay_history(sc(), {"b1", "c1"}, kNow + 40));
  ASSERT_OK(record_replay_history(sc(), {"x", "a"}, kNow + 50));

  struct Case {
    std::string source;
    std::vector<std::string> replays;
  };
  const Case cases[] = {
      {"a", {"b3", "b2", "b1"}},
      {"b1", {"c1"}},
      {"c1", {}},          // only ever a replay, never replayed
      {"A", {}},           // ids are matched exactly
      {"no-such-job", {}},
      {"x", {"a"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("source " + k.source);
    EXPECT_EQ(replay_ids(history(k.source)), k.replays);
  }
  auto a = history("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].replayed_at, kNow + 30);
  EXPECT_EQ(a[2].replayed_at, kNow + 10);
  EXPECT_NE(a[0].id, a[1].id);
}

TEST_P(QsReplay, ListingIsBounded) {
  for (int i = 0; i < 3; ++i) ASSERT_OK(record_replay_history(sc(), {"a", "r" + std::to_string(i)}, kNow + i));
  struct Case {
    std::int64_t limit;
    std::vector<std::string> replays;
  };
  // Zero and negative limits give an empty list, not an error and not everything. The largest
  // limit must be accepted too and returns all three rows.
  const Case cases[] = {{-1, {}}, {0, {}}, {1, {"r2"}}, {2, {"r2", "r1"}}, {INT64_MAX, {"r2", "r1", "r0"}}};
  for (const auto& k : cases) {
    SCOPED_TRACE("limit " + std::to_string(k.limit));
    EXPECT_EQ(replay_ids(history("a", k.limit)), k.replays);
  }
}

TEST_P(QsReplay, FailedStatementIsAStorageErrorAndWritesNothing) {
  ASSERT_OK(record_replay_history(sc(), {"a", "b"}, kNow));
  // A constraint the second insert breaks: it fails whole.
  ASSERT_OK(sc().execute(sql::Statement{"CREATE UNIQUE INDEX replay_once ON replay_history (original_job_id)", {},
                                        false}));
  // The index could be built because "a" had one row; this second row for "a" violates it, and the
  // error must surface as a Storage error.
  auto dup = record_replay_history(sc(), {"a", "c"}, kNow + 1);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(replay_ids(history("a")), std::vector<std::string>{"b"});

  // Nothing can use the table after this, so it has to stay the last part of the test. The read
  // calls get_replay_history directly, since history() would report the wanted error as a test
  // failure.
  ASSERT_OK(sc().execute(sql::Statement{"DROP TABLE replay_history", {}, false}));
  auto get = get_replay_history(sc(), "a");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), CoreError::Kind::Storage);
}

KESTAL_BOTH_DIALECTS(QsReplay);

}  // namespace
}  // namespace kestal::storage::sql_common
