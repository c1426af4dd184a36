#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kestal/common/clock.hpp"
#include "kestal/common/random.hpp"
#include "kestal/rules/backoff.hpp"

namespace kestal {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kAllOnes = std::numeric_limits<std::uint64_t>::max();

// Records how often it was asked and answers one fixed value.
struct FixedDraw {
  std::uint64_t value;
  int calls = 0;
  RandomDraw fn() {
    return [this] {
      ++calls;
      return value;
    };
  }
};

struct BackoffCase {
  RetryBackoff backoff;
  std::int32_t attempt;
  std::int64_t now;
  std::uint64_t draw;
  std::int64_t expected;
  bool draws;  // whether a random value is used
};

TEST(RetryDelayTest, ExplicitDelaysThenJitteredExponentialBackoff) {
  const RetryBackoff listed{std::vector<std::int64_t>{500, 5000}, 1000, 300000};
  const RetryBackoff defaults{std::nullopt, 1000, 300000};
  const std::vector<BackoffCase> cases = {
      // explicit delays: exact, no draw, no cap
      {listed, 0, kNow, 7, kNow + 500, false},
      {listed, 1, kNow, 7, kNow + 5000, false},
      {RetryBackoff{std::vector<std::int64_t>{900000}, 1000, 1000}, 0, kNow, 7, kNow + 900000, false},
      // past the list: exponential with k = 2, d = 4000; r mod 4001
      {listed, 2, kNow, 4000, kNow + 4000, true},
      {listed, 2, kNow, 4001, kNow, true},
      {listed, 2, kNow, 4002, kNow + 1, true},
      // a negative attempt never indexes the list and counts as the first
      {listed, -1, kNow, kAllOnes, kNow + static_cast<std::int64_t>(kAllOnes % 1001), true},
      // the defaults: 1000 << k capped at 300000
      {defaults, 0, kNow, 1000, kNow + 1000, true},
      {defaults, 8, kNow, 256000, kNow + 256000, true},
      {defaults, 8, kNow, 256001, kNow, true},
      {defaults, 9, kNow, 300000, kNow + 300000, true},
      {defaults, 9, kNow, 300001, kNow, true},
      {defaults, 40, kNow, 300000, kNow + 300000, true},
      // exponent clamped at 30: base 1 gives at most 2^30
      {RetryBackoff{std::nullopt, 1, kMax}, 31, kNow, kAllOnes, kNow + static_cast<std::int64_t>(kAllOnes % ((1ULL << 30) + 1)), true},
      {RetryBackoff{std::nullopt, 1, kMax}, 2147483647, kNow, (1ULL << 30), kNow + (1LL << 30), true},
      // a huge base saturates, then the cap applies
      {RetryBackoff{std::nullopt, kMax / 2, 60000}, 30, kNow, 60000, kNow + 60000, true},
      // uncapped saturation: d = INT64_MAX, d + 1 computed without overflow
      {RetryBackoff{std::nullopt, kMax, kMax}, 30, 0, kAllOnes, static_cast<std::int64_t>(kAllOnes % (1ULL << 63)), true},
      // now + delay saturates instead of wrapping
      {RetryBackoff{std::nullopt, kMax, kMax}, 30, kMax - 10, kAllOnes - 1, kMax, true},
      {RetryBackoff{std::vector<std::int64_t>{kMax}, 1, 1}, 0, kNow, 0, kMax, false},
      // nothing to wait for: now, and no draw
      {RetryBackoff{std::nullopt, 0, 300000}, 5, kNow, 7, kNow, false},
      {RetryBackoff{std::nullopt, 1000, 0}, 5, kNow, 7, kNow, false},
      {RetryBackoff{std::nullopt, 1000, -5}, 5, kNow, 7, kNow, false},
      {RetryBackoff{std::nullopt, -1000, 300000}, 3, kNow, 7, kNow, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    FixedDraw draw{c.draw};
    EXPECT_EQ(retry_delay(c.backoff, c.attempt, c.now, draw.fn()), c.expected) << "case " << i;
    EXPECT_EQ(draw.calls, c.draws ? 1 : 0) << "case " << i;
  }
}

TEST(RetryDelayTest, ProcessClockAndSourceFeedTheDelay) {
  ScopedRandomSource source([] { return std::uint64_t{1999}; });
  const RetryBackoff backoff{std::nullopt, 1000, 300000};
  // attempt 1: d = 2000, and 1999 mod 2001 = 1999 ms after the clock reading
  const std::int64_t before = now_ms();
  const std::int64_t got = retry_delay(backoff, 1);
  const std::int64_t after = now_ms();
  EXPECT_GE(got, before + 1999);
  EXPECT_LE(got, after + 1999);
}

}  // namespace
}  // namespace kestal
