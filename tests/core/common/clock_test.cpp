/*
 * Checks deadline_after and elapsed_ns at the edges of their ranges: timeouts that give no
 * deadline, instants before the clock's epoch, and start times still in the future.
 */
#include "kestal/common/clock.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestal {
namespace {

TEST(Deadline, NoneForNonPositiveOrOverflowingTimeouts) {
  const MonoTime now = std::chrono::steady_clock::now();
  struct Case {
    std::int64_t timeout_ms;
    bool has_deadline;
  };
  for (const Case& c : {Case{0, false}, Case{-5, false}, Case{1, true}, Case{300000, true},
                        Case{std::numeric_limits<std::int64_t>::max(), false}}) {
    SCOPED_TRACE(c.timeout_ms);
    auto d = deadline_after(now, c.timeout_ms);
    EXPECT_EQ(d.has_value(), c.has_deadline);
    if (d) {
      // Exact equality holds because now is passed in and not read again.
      EXPECT_EQ(*d - now, std::chrono::milliseconds(c.timeout_ms));
    }
  }
  // An instant before the clock's own epoch (the machine's boot, for the
  // steady clock) still has its deadline.
  const MonoTime before_epoch{-std::chrono::hours(2)};
  // The expected instant is itself negative, so a negative sum must not be taken for an overflow.
  EXPECT_EQ(deadline_after(before_epoch, 1000), before_epoch + std::chrono::seconds(1));
}

TEST(Elapsed, CountsFromThePastAndIsZeroForTheFuture) {
  const MonoTime now = std::chrono::steady_clock::now();
  // Only a lower bound, since the clock runs on between the two readings.
  EXPECT_GE(elapsed_ns(now - std::chrono::seconds(2)), 2'000'000'000);
  EXPECT_EQ(elapsed_ns(now + std::chrono::hours(1)), 0);
  EXPECT_EQ(elapsed_ns(MonoTime::max()), 0);
}

}  // namespace
}  // namespace kestal
