// Named leases on both SQL backends, with races between two connections.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/locks.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;
constexpr std::int64_t kTtl = 30'000;

class OpsLocks : public kestal::testing::DialectTest {};

TEST_P(OpsLocks, AcquireFreeNameStoresTheLease) {
  auto c = conn();
  ASSERT_OK(c);
  auto got = acquire_lock(sql_conn(*c), "L", "me", kTtl, kNow);
  ASSERT_OK(got);
  EXPECT_TRUE(*got);
  auto info = get_lock_info(sql_conn(*c), "L");
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(**info, (statements::DistributedLockRow{"L", "me", kNow, kNow + kTtl}));
}

// Who asks, and when, against a lease held by "me" from kNow to kNow + 30000.
TEST_P(OpsLocks, HeldUntilExpiryThenFreeForAnyone) {
  struct Case {
    const char* owner;
    std::int64_t at;
    bool acquired;
  };
  const Case cases[] = {
      {"other", kNow + kTtl - 1, false},  // held
      {"me", kNow + kTtl - 1, false},     // held by the caller itself: extending is separate
      {"other", kNow + kTtl, true},       // free exactly at expires_at
      {"me", kNow + kTtl, true},          // the former owner may take its expired lock again
      {"other", kNow + kTtl + 1, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.owner) + " at +" + std::to_string(k.at - kNow));
    auto c = conn();
    ASSERT_OK(c);
    auto conn_ = sql_conn(*c);
    ASSERT_TRUE(release_lock(conn_, "L", "me").has_value());
    ASSERT_TRUE(release_lock(conn_, "L", "other").has_value());
    ASSERT_EQ(acquire_lock(conn_, "L", "me", kTtl, kNow).value_or(false), true);
    auto got = acquire_lock(conn_, "L", k.owner, kTtl, k.at);
    ASSERT_OK(got);
    EXPECT_EQ(*got, k.acquired);
    auto info = get_lock_info(conn_, "L");
    ASSERT_TRUE(info && info->has_value());
    const auto expect = k.acquired ? statements::DistributedLockRow{"L", k.owner, k.at, k.at + kTtl}
                                   : statements::DistributedLockRow{"L", "me", kNow, kNow + kTtl};
    EXPECT_EQ(**info, expect);
  }
}

TEST_P(OpsLocks, ExtendReleaseAndReap) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  ASSERT_TRUE(acquire_lock(s, "L", "me", kTtl, kNow).value_or(false));
  // Another owner neither extends nor releases.
  EXPECT_EQ(extend_lock(s, "L", "other", kTtl, kNow + 1).value_or(true), false);
  EXPECT_EQ(release_lock(s, "L", "other").value_or(true), false);
  // The owner extends even after the lease ran out, as long as nobody took it.
  EXPECT_EQ(extend_lock(s, "L", "me", 5, kNow + kTtl + 10).value_or(false), true);
  auto info = get_lock_info(s, "L");
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->expires_at, kNow + kTtl + 15);
  EXPECT_EQ((*info)->acquired_at, kNow);  // extending leaves acquired_at alone

  // Reap removes exactly the rows with expires_at <= now.
  ASSERT_TRUE(acquire_lock(s, "later", "x", 100, kNow + kTtl).value_or(false));  // expires +30100
  auto reaped = reap_expired_locks(s, kNow + kTtl + 15);
  ASSERT_OK(reaped);
  EXPECT_EQ(*reaped, 1u);
  EXPECT_FALSE(get_lock_info(s, "L").value().has_value());
  EXPECT_TRUE(get_lock_info(s, "later").value().has_value());
  EXPECT_EQ(release_lock(s, "later", "x").value_or(false), true);
  EXPECT_EQ(release_lock(s, "later", "x").value_or(true), false);
}

// The retention election: the holder renews before expiry, a rival only wins
// once the lease has run out, and then holds it against the former holder.
TEST_P(OpsLocks, AcquireOrExtendKeepsTheHolder) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  struct Step {
    const char* owner;
    std::int64_t at;
    bool holds;
    statements::DistributedLockRow after;
  };
  const Step steps[] = {
      {"a", kNow, true, {"R", "a", kNow, kNow + kTtl}},                           // free: taken
      {"a", kNow + 10, true, {"R", "a", kNow, kNow + 10 + kTtl}},                 // held by a: renewed
      {"b", kNow + 10 + kTtl - 1, false, {"R", "a", kNow, kNow + 10 + kTtl}},     // a's lease still runs
      {"b", kNow + 10 + kTtl, true, {"R", "b", kNow + 10 + kTtl, kNow + 10 + 2 * kTtl}},  // expired: b
      {"a", kNow + 20 + kTtl, false, {"R", "b", kNow + 10 + kTtl, kNow + 10 + 2 * kTtl}},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(std::string(k.owner) + " at +" + std::to_string(k.at - kNow));
    auto got = acquire_or_extend_lock(s, "R", k.owner, kTtl, k.at);
    ASSERT_OK(got);
    EXPECT_EQ(*got, k.holds);
    EXPECT_EQ(get_lock_info(s, "R").value(), k.after);
  }
}

TEST_P(OpsLocks, LeaseEndSaturatesAndTtlMustBePositive) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  ASSERT_TRUE(acquire_lock(s, "far", "me", kMax, kNow).value_or(false));
  EXPECT_EQ(get_lock_info(s, "far").value()->expires_at, kMax);
  EXPECT_TRUE(extend_lock(s, "far", "me", kMax - 1, kMax - 5).value_or(false));
  EXPECT_EQ(get_lock_info(s, "far").value()->expires_at, kMax);
  for (std::int64_t ttl : {std::int64_t{0}, std::int64_t{-1}}) {
    auto a = acquire_lock(s, "zero", "me", ttl, kNow);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), CoreError::Kind::Config);
    EXPECT_FALSE(extend_lock(s, "far", "me", ttl, kNow));
  }
  EXPECT_FALSE(get_lock_info(s, "zero").value().has_value());
}

// Two connections race for free and for expired names, with distinct owner ids
// and with one shared owner id: every round has exactly one winner.
TEST_P(OpsLocks, RacingAcquiresHaveOneWinner) {
  constexpr int kRounds = 25;
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  // Half the rounds race for a name whose row has expired.
  for (int i = 0; i < kRounds; i += 2)
    ASSERT_TRUE(acquire_lock(sql_conn(*c1), "race-" + std::to_string(i), "old", 10, kNow - 100).value_or(false));
  for (bool shared_owner : {false, true}) {
    SCOPED_TRACE(shared_owner ? "one owner id" : "two owner ids");
    std::array<std::vector<int>, 2> won;
    std::vector<std::string> errors[2];
    std::barrier sync(2);
    auto run = [&](int who, AnyConn& a) {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = (shared_owner ? "shared-" : "race-") + std::to_string(i);
        sync.arrive_and_wait();
        auto got = acquire_lock(sql_conn(a), name, shared_owner ? "same" : (who ? "b" : "a"), kTtl, kNow);
        if (!got)
          errors[who].push_back(got.error().message());
        else
          won[who].push_back(*got ? 1 : 0);
      }
    };
    std::thread t1(run, 0, std::ref(*c1));
    std::thread t2(run, 1, std::ref(*c2));
    t1.join();
    t2.join();
    ASSERT_TRUE(errors[0].empty() && errors[1].empty()) << (errors[0].empty() ? errors[1][0] : errors[0][0]);
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(won[0][i] + won[1][i], 1) << "round " << i;
  }
}

KESTAL_BOTH_DIALECTS(OpsLocks);

}  // namespace
}  // namespace kestal::storage::sql_common
