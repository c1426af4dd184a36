// Circuit breaker state on both SQL backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/breakers.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// Checks that breaker rows survive a save and a load, that update_circuit_breaker applies its
// callback without losing another connection's change, and that durations in seconds convert to
// clamped milliseconds. The parameterised tests take connections from the fixture and wrap each
// with sql_conn before calling the storage functions. They build their rows from breaker() and
// compare either whole structs or the fields at stake. The duration test needs no database, so it
// stands outside the fixture.
class OpsBreakers : public kestal::testing::DialectTest {};

// State, counts and times keep the struct's defaults, so a test sets just the fields it is about,
// and two calls with the same name compare equal.
CircuitBreakerState breaker(std::string task) {
  CircuitBreakerState b;
  b.task_name = std::move(task);
  b.threshold = 3;
  b.window_ms = 60000;
  b.cooldown_ms = 300000;
  b.half_open_success_rate = 0.75;
  return b;
}

TEST_P(OpsBreakers, SavedStateReadsBackExactly) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  // A missing row is a successful result holding nullopt, not an error.
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), std::nullopt);
  auto open = breaker("t");
  open.state = static_cast<std::int32_t>(CircuitState::Open);
  open.failure_count = 3;
  // The three times differ, so a mix-up between their columns would fail the comparison.
  open.last_failure_at = kNow - 5;
  open.opened_at = kNow;
  open.half_open_at = kNow + 1;
  open.half_open_probe_count = 2;
  ASSERT_TRUE(save_circuit_breaker(s, open));
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), open);
  // Closing drops the times: none of the opening's times survive on either backend.
  auto closed = breaker("t");
  // Same task name, so this replaces the open row; a save that skipped unset fields would leave
  // the old times behind.
  ASSERT_TRUE(save_circuit_breaker(s, closed));
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), closed);
  ASSERT_TRUE(save_circuit_breaker(s, breaker("u")));
  auto all = list_circuit_breakers(s);
  ASSERT_OK(all);
  // The comparison below goes by position, and the test relies on no order from the listing.
  std::sort(all->begin(), all->end(),
            [](const CircuitBreakerState& x, const CircuitBreakerState& y) { return x.task_name < y.task_name; });
  EXPECT_EQ(*all, (std::vector<CircuitBreakerState>{closed, breaker("u")}));
}

// Two connections each count 20 failures through the locked read-modify-write:
// no update is lost.
TEST_P(OpsBreakers, ConcurrentUpdatesAreNotLost) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  // The row exists before the threads start, so they contend on updating it, not on creating it.
  ASSERT_TRUE(save_circuit_breaker(sql_conn(*c1), breaker("t")));
  constexpr int kEach = 20;
  std::string error;
  std::barrier sync(2);
  auto run = [&](AnyConn& a) {
    for (int i = 0; i < kEach; ++i) {
      // Makes both updates of a round start together. Each thread must arrive all 20 times, so a
      // failed update does not leave the loop: the other thread would wait here forever.
      sync.arrive_and_wait();
      auto r = update_circuit_breaker(sql_conn(a), "t", [](const std::optional<CircuitBreakerState>& cur) {
        auto next = cur.value_or(breaker("t"));
        next.failure_count += 1;
        return std::optional<CircuitBreakerState>(next);
      });
      if (!r) error = r.error().message();
    }
  };
  std::thread t1(run, std::ref(*c1));
  std::thread t2(run, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(get_circuit_breaker(sql_conn(*c1), "t").value()->failure_count, 2 * kEach);
  // A change that returns nothing writes nothing.
  auto same = update_circuit_breaker(sql_conn(*c1), "t", [](const auto&) { return std::nullopt; });
  ASSERT_TRUE(same);
  // The result still carries the current row, with its 40 failures, though the callback gave
  // nullopt.
  EXPECT_EQ((*same)->failure_count, 2 * kEach);
}

// A task's first breaker row is written by whoever inserts first: a second
// connection creates it after the first one looked and found nothing. The
// first connection's insert keeps the winner's row and applies its own change
// to that row (a creation-only change then writes nothing).
TEST_P(OpsBreakers, FirstCreationKeepsTheFirstWriter) {
  // The second update runs inside the first one's callback, so a lock that keeps writers out would
  // block it until that callback returned.
  if (!is_postgres()) GTEST_SKIP() << "SQLite's immediate transaction already keeps a second writer out";
  struct Case {
    const char* name;
    bool create_only;
    // Expected in the stored row: threshold 7 can come only from the winner, as breaker() gives 3;
    // failures stay 5 or become 5 + 1 = 6.
    std::int32_t threshold, failure_count;
  };
  const Case cases[] = {
      {"creation only", true, 7, 5},
      {"count a failure", false, 7, 6},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c1 = conn();
    auto c2 = conn();
    ASSERT_TRUE(c1 && c2);
    // A name per case, so the second case also starts with no row.
    const std::string task = std::string("t-") + (k.create_only ? "a" : "b");
    auto winner = breaker(task);
    winner.threshold = 7;
    winner.failure_count = 5;
    int calls = 0;
    auto r = update_circuit_breaker(sql_conn(*c1), task, [&](const std::optional<CircuitBreakerState>& cur) {
      // Only the first run plays the rival: it has seen no row, and the other connection creates
      // one before it returns.
      if (calls++ == 0) {
        EXPECT_EQ(cur, std::nullopt);
        auto other = update_circuit_breaker(sql_conn(*c2), task, [&](const auto& seen) {
          return seen ? std::nullopt : std::optional<CircuitBreakerState>(winner);
        });
        EXPECT_TRUE(other) << other.error().message();
      }
      if (k.create_only) return cur ? std::nullopt : std::optional<CircuitBreakerState>(breaker(task));
      // The first run counts from a fresh breaker and that draft is dropped; the second counts
      // from the winner's 5.
      auto next = cur.value_or(breaker(task));
      next.failure_count += 1;
      return std::optional<CircuitBreakerState>(next);
    });
    ASSERT_OK(r);
    EXPECT_EQ(calls, 2);
    auto stored = get_circuit_breaker(sql_conn(*c2), task);
    ASSERT_OK(stored);
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ((*stored)->threshold, k.threshold);
    EXPECT_EQ((*stored)->failure_count, k.failure_count);
    // The caller gets the row as stored, not its dropped draft.
    EXPECT_EQ(*r, *stored);
  }
}

KESTAL_BOTH_DIALECTS(OpsBreakers);

TEST(OpsBreakerDurations, SecondsToMillisecondsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> window, cooldown;
    std::int64_t window_ms, cooldown_ms;
  };
  // Unset values give the defaults. kMax / 999 seconds times 1000 just passes the 64-bit range, so
  // it clamps to kMax, and a negative window becomes 0.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 60000, 300000},
      {30, 5, 30000, 5000},
      {kMax, kMax / 999, kMax, kMax},
      {-1, 0, 0, 0},
  };
  for (const auto& k : cases) {
    auto d = breaker_durations_ms(k.window, k.cooldown);
    EXPECT_EQ(d.window_ms, k.window_ms);
    EXPECT_EQ(d.cooldown_ms, k.cooldown_ms);
  }
}

}  // namespace
}  // namespace kestal::storage::sql_common
