/*
 * Drives the restart pause with made-up time points, so nothing here sleeps. Failures, starts,
 * deaths and kills are reported with their time, and due() tells whether a start is allowed at a
 * given moment.
 */
#include "kestal/prefork/restart_backoff.hpp"

#include <gtest/gtest.h>

namespace kestal::prefork {
namespace {

using namespace std::chrono_literals;
using Clock = RestartBackoff::Clock;

TEST(RestartBackoff, FailedStartsDoubleThePauseUpToTheCap) {
  RestartBackoff b(100ms, 1000ms, 10s);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(b.due(t0));
  // Doubling 800ms would give 1600ms, so the cap of 1000ms holds from the fifth failure on.
  const std::chrono::milliseconds expected[] = {100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
  auto now = t0;
  for (auto pause : expected) {
    b.failed(now);
    EXPECT_FALSE(b.due(now + pause - 1ms));
    EXPECT_TRUE(b.due(now + pause));
    now += pause;
  }
}

TEST(RestartBackoff, AnEarlyDeathCountsAsAFailureAndAStableRunResets) {
  RestartBackoff b(100ms, 30s, 10s);
  const auto t0 = Clock::time_point{} + 1h;
  b.failed(t0);
  b.failed(t0 + 100ms);
  b.started(t0 + 1s);
  // The start did not clear the two earlier failures, so the pause is 100ms doubled twice, 400ms,
  // counted from the death.
  b.died(t0 + 2s);  // died 1 s after starting: a third failure
  EXPECT_EQ(b.failures(), 3u);
  EXPECT_FALSE(b.due(t0 + 2s + 399ms));
  EXPECT_TRUE(b.due(t0 + 2s + 400ms));
  b.started(t0 + 3s);
  b.died(t0 + 3s + 10s);  // up for 10 s: restarted at once, history forgotten
  EXPECT_EQ(b.failures(), 0u);
  EXPECT_TRUE(b.due(t0 + 13s));
}

TEST(RestartBackoff, AChildThePoolKilledStartsAgainAtOnce) {
  RestartBackoff b(100ms, 30s, 10s);
  const auto t0 = Clock::time_point{} + 1h;
  b.failed(t0);
  b.started(t0 + 200ms);
  // The count stays at 1: a kill neither adds a failure nor forgets one.
  b.killed(t0 + 300ms);  // soon after its start, but not a failure of its own
  EXPECT_TRUE(b.due(t0 + 300ms));
  EXPECT_EQ(b.failures(), 1u);
}

TEST(RestartBackoff, ManyFailuresNeverOverflowThePause) {
  RestartBackoff b(100ms, 30s, 10s);
  auto now = Clock::time_point{} + 1h;
  // The tenth failure already passes the cap (51.2s against 30s).
  for (int i = 0; i < 200; ++i) b.failed(now);
  EXPECT_EQ(b.next_pause(), 30s);
}

}  // namespace
}  // namespace kestal::prefork
