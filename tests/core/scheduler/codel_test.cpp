// CoDel timelines on a fixed clock.
#include <gtest/gtest.h>

#include "kestal/scheduler/codel.hpp"

namespace kestal::scheduler {
namespace {

constexpr CodelConfig kCfg{100, 1000};

TEST(Codel, DropSpacing) {
  struct Case {
    std::int64_t interval;
    std::uint32_t count;
    std::int64_t spacing;
  };
  const Case cases[] = {
      {1000, 1, 1000}, {1000, 2, 707}, {1000, 4, 500}, {1000, 3, 577},
      {1, 1, 1},       {1, 9, 1},      {3, 4, 1},      {1000, 0, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval << "/" << c.count);
    EXPECT_EQ(codel_drop_spacing(c.interval, c.count), c.spacing);
  }
}

TEST(Codel, SojournNeverNegativeAndSaturates) {
  EXPECT_EQ(codel_sojourn(1000, 2000), 0);
  EXPECT_EQ(codel_sojourn(1000, 400), 600);
  EXPECT_EQ(codel_sojourn(INT64_MAX, INT64_MIN), INT64_MAX);
}

// One step of a timeline: a job of sojourn `sojourn` examined at `now`.
struct Step {
  std::int64_t now;
  std::int64_t sojourn;
  bool shed;
  std::uint32_t count;
  bool dropping;
};

void run(CodelState& st, std::initializer_list<Step> steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "now " << s.now << " sojourn " << s.sojourn);
    EXPECT_EQ(codel_should_shed(st, kCfg, s.sojourn, s.now), s.shed);
    EXPECT_EQ(st.count, s.count);
    EXPECT_EQ(st.dropping, s.dropping);
  }
}

TEST(Codel, EntersDroppingAfterAWholeIntervalAboveTarget) {
  const std::int64_t T = 10'000;
  CodelState st;
  run(st, {
              {T, 150, false, 0, false},         // first above: sets first_above
              {T + 500, 150, false, 0, false},   // still within the interval
              {T + 1000, 100, true, 1, true},    // at target for a whole interval: shed
          });
  EXPECT_EQ(st.drop_next_ms, T + 2000);
  run(st, {
              {T + 1999, 200, false, 1, true},   // before drop_next
              {T + 2000, 200, true, 2, true},    // spacing now 707
          });
  EXPECT_EQ(st.drop_next_ms, T + 2707);
  run(st, {{T + 2707, 200, true, 3, true}, {T + 3284, 200, true, 4, true}});
  EXPECT_EQ(st.drop_next_ms, T + 3784);  // 1000/sqrt(4) = 500
}

TEST(Codel, BelowTargetLeavesDroppingButKeepsCount) {
  CodelState st{5000, 20'000, 5, true};
  run(st, {{20'100, 10, false, 5, false}});
  EXPECT_EQ(st.first_above_ms, 0);
  EXPECT_EQ(st.drop_next_ms, 20'000);
  // Re-entry within 8 intervals of the last planned drop resumes at count - 2.
  run(st, {{21'000, 150, false, 5, false}, {22'000, 150, true, 3, true}});

  // With count 2 re-entry starts again at 1.
  CodelState two{0, 20'000, 2, false};
  run(two, {{20'500, 150, false, 2, false}, {21'500, 150, true, 1, true}});

  // More than 8 intervals after drop_next: back to 1 whatever the count.
  CodelState old{0, 1000, 9, false};
  run(old, {{9000, 150, false, 9, false}, {10'000, 150, true, 1, true}});
}

TEST(Codel, CountSaturates) {
  CodelState st{1, 0, UINT32_MAX, true};
  EXPECT_TRUE(codel_should_shed(st, kCfg, 500, 5000));
  EXPECT_EQ(st.count, UINT32_MAX);
}

}  // namespace
}  // namespace kestal::scheduler
