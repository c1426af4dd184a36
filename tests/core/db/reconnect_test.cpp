// Reconnecting to a store that is down: the pauses between attempts, and the
// gate that lets one attempt through at a time and logs the outage once.
#include <gtest/gtest.h>

#include <limits>

#include "kestal/db/reconnect.hpp"
#include "log_capture.hpp"

namespace kestal::db {
namespace {

using namespace std::chrono_literals;
using Clock = OutageGate::Clock;
using Attempt = OutageGate::Attempt;

TEST(ReconnectBackoff, DoublesUpToTheCapAndDrawsFromTheUpperHalf) {
  const ReconnectBackoff b{100ms, 3000ms};
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint32_t failures;
    std::uint64_t random;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {0, 12345, 0ms},  // nothing failed: no pause
      {1, 0, 50ms},     // the first failure: 50..100 ms
      {1, 50, 100ms},
      {1, 51, 50ms},  // the draw wraps within the span
      {2, 0, 100ms},
      {2, 100, 200ms},
      {3, 0, 200ms},
      {5, 800, 1600ms},
      {6, 0, 1500ms},  // 3200 ms is past the cap: 1500..3000 ms
      {6, 1500, 3000ms},
      {40, 1500, 3000ms},  // the doubling stops, the cap holds
      {std::numeric_limits<std::uint32_t>::max(), kMax, std::chrono::milliseconds(1500 + kMax % 1501)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.failures << " failures, draw " << c.random);
    EXPECT_EQ(b.pause(c.failures, c.random), c.pause);
  }
}

class GateTest : public ::testing::Test {
 protected:
  // The draw is fixed at 0: every pause is the lower half of its span.
  OutageGate gate_{"Store", ReconnectBackoff{100ms, 400ms}, [] { return std::uint64_t{0}; }};
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(GateTest, WhileDownOneProbeAtATimeAfterEachPause) {
  EXPECT_EQ(gate_.begin(t0_), Attempt::Open);
  EXPECT_EQ(gate_.begin(t0_), Attempt::Open);  // up: no limit on attempts
  gate_.failed(Attempt::Open, t0_, "refused");
  ASSERT_TRUE(gate_.down());
  EXPECT_EQ(gate_.next_attempt(), t0_ + 50ms);
  // The other attempt that began while the store was up fails too: the same
  // outage, no longer pause.
  gate_.failed(Attempt::Open, t0_ + 1ms, "refused");
  EXPECT_EQ(gate_.failures(), 1u);
  EXPECT_EQ(gate_.next_attempt(), t0_ + 50ms);

  EXPECT_EQ(gate_.begin(t0_ + 49ms), Attempt::Refused);
  EXPECT_EQ(gate_.begin(t0_ + 50ms), Attempt::Probe);
  EXPECT_EQ(gate_.begin(t0_ + 60ms), Attempt::Refused);  // the probe is still out
  gate_.failed(Attempt::Probe, t0_ + 70ms, "refused again");
  EXPECT_EQ(gate_.failures(), 2u);
  EXPECT_EQ(gate_.next_attempt(), t0_ + 70ms + 100ms);
  EXPECT_EQ(gate_.last_cause(), "refused again");

  // Pauses grow to the cap and stay there.
  Clock::time_point t = gate_.next_attempt();
  Clock::duration last_pause{};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(gate_.begin(t), Attempt::Probe);
    gate_.failed(Attempt::Probe, t, "refused");
    last_pause = gate_.next_attempt() - t;
    t = gate_.next_attempt();
  }
  EXPECT_EQ(last_pause, 200ms);  // the lower half of the 400 ms cap

  // Success ends the outage, and the next one starts from the first pause.
  ASSERT_EQ(gate_.begin(t), Attempt::Probe);
  gate_.succeeded(Attempt::Probe, t);
  EXPECT_FALSE(gate_.down());
  EXPECT_EQ(gate_.begin(t), Attempt::Open);
  gate_.failed(Attempt::Open, t, "refused");
  EXPECT_EQ(gate_.next_attempt(), t + 50ms);
}

TEST_F(GateTest, AnOutageIsLoggedOnceWhenItBeginsAndOnceWhenItEnds) {
  testing::LogCapture logs;
  // Before announce() (a pool still being built) a failure is its opener's
  // to report.
  gate_.failed(gate_.begin(t0_), t0_, "refused");
  gate_.succeeded(gate_.begin(t0_ + 1s), t0_ + 1s);
  EXPECT_EQ(logs.count("Store"), 0u);
  EXPECT_FALSE(gate_.reported());

  gate_.announce();
  Clock::time_point t = t0_ + 2s;
  for (int i = 0; i < 6; ++i) {
    const auto a = gate_.begin(t);
    ASSERT_NE(a, Attempt::Refused);
    gate_.failed(a, t, "connection refused");
    EXPECT_TRUE(gate_.reported());
    t = gate_.next_attempt();
  }
  gate_.succeeded(gate_.begin(t), t + 500ms);
  EXPECT_EQ(logs.count("warn Store cannot be reached; reconnecting with backoff: connection refused"), 1u);
  EXPECT_EQ(logs.count("info Store reachable again after "), 1u);
  EXPECT_EQ(logs.count("(6 failed attempts)"), 1u);
  EXPECT_FALSE(gate_.reported());
}

}  // namespace
}  // namespace kestal::db
