// The enqueue transaction bodies over one connection, where a case needs a
// fixed clock.
#include <gtest/gtest.h>

#include "job_store_fixtures.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/storage/sql_common/enqueue.hpp"

namespace kestal::storage::sql_common {
namespace {

class DebounceSlideTest : public kestal::testing::ConnDialectTest {
 protected:
  // A debounced request made at `now`, as the storage handle builds it.
  static PreparedJob at(std::int64_t now, std::int64_t window_ms) {
    NewJob r = kestal::testing::request("q");
    r.debounce_key = "d";
    PreparedJob p = prepare_job(r);
    p.job.created_at = now;
    p.job.scheduled_at = sat_add(now, window_ms);
    return p;
  }
  Result<Job> enqueue(const PreparedJob& p, const DebounceOptions& o) {
    InsertOutcome out;
    return sc().write_transaction(db::TxMode::Immediate,
                                  [&](SqlConn tx) { return enqueue_debounced_in_tx(tx, p, o, out); });
  }
};

TEST_P(DebounceSlideTest, DueTimeSlidesUpToTheMaximumWait) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  struct Step {
    std::int64_t at, due;
  };
  const std::vector<Step> steps = {{0, 1000},    {800, 1800},  {1600, 2600}, {2400, 3400},
                                   {3200, 4200}, {4000, 5000}, {4800, 5000}};
  std::string id;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    auto got = enqueue(at(s.at, opts.window_ms), opts);
    ASSERT_TRUE(got) << got.error().message();
    if (id.empty()) id = got->id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->created_at, 0);
    EXPECT_EQ(got->scheduled_at, s.due);
  }
}

TEST_P(DebounceSlideTest, SaturatesAtTheEndOfTime) {
  const DebounceOptions opts{std::nullopt, INT64_MAX, INT64_MAX, false};
  auto first = enqueue(at(INT64_MAX - 5, opts.window_ms), opts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->scheduled_at, INT64_MAX);
  auto again = enqueue(at(INT64_MAX - 1, opts.window_ms), opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->scheduled_at, INT64_MAX);
}

KESTAL_BOTH_DIALECTS(DebounceSlideTest);

}  // namespace
}  // namespace kestal::storage::sql_common
