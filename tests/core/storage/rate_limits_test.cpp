// Token buckets on both SQL backends, with races between two connections.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/rate_limits.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// 1 - 0.3 * 173 / 1000 as a double.
constexpr double kEdgeTokens = 0.94809999999999994;

TEST(OpsRefill, RefillAndTake) {
  using statements::RateLimitRow;
  struct Case {
    const char* name;
    RateLimitRow before;
    double capacity, rate;
    std::int64_t now;
    bool taken;
    RateLimitRow after;
  };
  const Case cases[] = {
      {"same millisecond refills nothing", {"k", 0.5, 5, 2, 1000}, 5, 2, 1000, false, {"k", 0.5, 5, 2, 1000}},
      {"250 ms at 2/s adds half a token", {"k", 0.5, 5, 2, 1000}, 5, 2, 1250, true, {"k", 0.0, 5, 2, 1250}},
      {"refill capped at the call's capacity", {"k", 4, 5, 2, 0}, 2.5, 2, 100000, true, {"k", 1.5, 5, 2, 100000}},
      {"the call's rate, not the stored one", {"k", 0, 5, 2, 0}, 5, 0.5, 2000, true, {"k", 0.0, 5, 2, 2000}},
      {"a clock that stepped back neither refills nor rewinds", {"k", 0.5, 5, 2, 5000}, 5, 2, 4000, false,
       {"k", 0.5, 5, 2, 5000}},
      {"capacity below one is never granted", {"k", 0.5, 0.5, 1, 0}, 0.5, 1, 100000, false, {"k", 0.5, 0.5, 1, 100000}},
      // rate * elapsed / 1000 lands exactly on one token here; rate * (elapsed /
      // 1000) rounds to just below it and would refuse.
      {"refill rounds as rate times elapsed over 1000", {"k", kEdgeTokens, 5, 0.3, 0}, 5, 0.3, 173, true,
       {"k", 0.0, 5, 0.3, 173}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto b = k.before;
    EXPECT_EQ(refill_and_take(b, k.capacity, k.rate, k.now), k.taken);
    EXPECT_EQ(b, k.after);
  }
}

class OpsRateLimits : public kestal::testing::DialectTest {};

Result<statements::RateLimitRow> stored_bucket(AnyConn& a, const std::string& key) {
  auto rows = a.query(sql::Select("rate_limits", sql::Table{"rate_limits"}.cols({"key", "tokens", "max_tokens",
                                                                                  "refill_rate", "last_refill"}))
                          .where(sql::eq(sql::col("rate_limits", "key"), sql::text(key)))
                          .render(a.dialect()));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CoreError::other("no bucket"));
  const auto& r = (*rows)[0];
  return statements::RateLimitRow{r.text(0).value(), r.f64(1).value(), r.f64(2).value(), r.f64(3).value(),
                                  r.i64(4).value()};
}

TEST_P(OpsRateLimits, BucketLifecycle) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  // A new bucket starts full and gives its first token.
  ASSERT_EQ(acquire_rate_token(s, "k", 2, 0.5, 1000).value_or(false), true);
  EXPECT_EQ(stored_bucket(*c, "k").value(), (statements::RateLimitRow{"k", 1, 2, 0.5, 1000}));
  ASSERT_EQ(acquire_rate_token(s, "k", 2, 0.5, 1000).value_or(false), true);
  // Empty: refused, and the refusal is written too.
  ASSERT_EQ(acquire_rate_token(s, "k", 2, 0.5, 2000).value_or(true), false);
  EXPECT_EQ(stored_bucket(*c, "k").value(), (statements::RateLimitRow{"k", 0.5, 2, 0.5, 2000}));
  // A clock read earlier than last_refill keeps last_refill.
  ASSERT_EQ(acquire_rate_token(s, "k", 2, 0.5, 1500).value_or(true), false);
  EXPECT_EQ(stored_bucket(*c, "k").value().last_refill, 2000);
  // Fractional tokens add up: one more second at 0.5/s grants again; another
  // call's capacity and rate never rewrite the stored creation values.
  ASSERT_EQ(acquire_rate_token(s, "k", 10, 0.5, 3000).value_or(false), true);
  EXPECT_EQ(stored_bucket(*c, "k").value(), (statements::RateLimitRow{"k", 0, 2, 0.5, 3000}));
  // Below one token of capacity nothing is ever granted.
  EXPECT_EQ(acquire_rate_token(s, "tiny", 0.5, 100, 1000).value_or(true), false);
  EXPECT_EQ(acquire_rate_token(s, "tiny", 0.5, 100, 900000).value_or(true), false);
}

// Two connections draining one bucket without refill: exactly its capacity is granted.
TEST_P(OpsRateLimits, RacingTakesNeverOverdraw) {
  constexpr int kCapacity = 15;
  constexpr int kTries = 20;
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  std::array<int, 2> granted{0, 0};
  std::array<std::string, 2> error;
  std::barrier sync(2);
  auto run = [&](int who, AnyConn& a) {
    for (int i = 0; i < kTries; ++i) {
      sync.arrive_and_wait();
      auto got = acquire_rate_token(sql_conn(a), "shared", kCapacity, 0, kNow);
      if (!got) {
        error[who] = got.error().message();
        continue;
      }
      granted[who] += *got ? 1 : 0;
    }
  };
  std::thread t1(run, 0, std::ref(*c1));
  std::thread t2(run, 1, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error[0].empty() && error[1].empty()) << error[0] << error[1];
  EXPECT_EQ(granted[0] + granted[1], kCapacity);
  EXPECT_EQ(stored_bucket(*c1, "shared").value().tokens, 0.0);
}

KESTAL_BOTH_DIALECTS(OpsRateLimits);

}  // namespace
}  // namespace kestal::storage::sql_common
