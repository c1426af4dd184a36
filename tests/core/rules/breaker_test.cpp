/*
 * Drives the circuit breaker through its closed, open and half-open states and checks the record
 * it leaves in storage. An in-memory store stands in for the real one and can be told to fail. The
 * main table seeds one record, fires one event at a given clock value, then compares the stored
 * record and the number of saves. Longer tests keep one store across several calls, because the
 * breaker takes the store as an argument and carries its state from call to call there. Time is
 * passed in as plain numbers, so cooldown edges are hit to the millisecond.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestal/rules/breaker.hpp"

namespace kestal {
namespace {

// Breaker records in memory, counting saves, with failures on request.
class MemoryBreakerStore final : public BreakerStore {
 public:
  // A missing record is a success holding an empty optional, which keeps "no breaker" apart from a
  // storage error. A found record is returned as a copy, so changing it has no effect here until
  // it is saved.
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task) override {
    if (fail_get) return std::unexpected(CoreError::storage("get failed"));
    const auto it = records.find(std::string(task));
    if (it == records.end()) return std::optional<CircuitBreakerState>{};
    return std::optional<CircuitBreakerState>{it->second};
  }
  // The failure check comes first, so a failed save neither counts nor alters the stored record.
  // The key is the record's own task_name, which must therefore match the key a test seeds and
  // reads.
  Result<void> save_circuit_breaker(const CircuitBreakerState& s) override {
    if (fail_save) return std::unexpected(CoreError::storage("save failed"));
    ++saves;
    records[s.task_name] = s;
    return {};
  }

  // Tests seed and edit this map directly, which leaves the save counter alone; the counter shows
  // only what the breaker itself wrote.
  std::map<std::string, CircuitBreakerState> records;
  int saves = 0;
  bool fail_get = false;
  bool fail_save = false;
};

constexpr std::int32_t kClosed = 0;
constexpr std::int32_t kOpen = 1;
constexpr std::int32_t kHalfOpen = 2;

// Baseline that the cases vary. Five probes at a rate of 0.8 need four successes: one failure
// still allows 4/5 = 0.8, while a second leaves at best 3/5 = 0.6.
CircuitBreakerState breaker(std::int32_t state) {
  CircuitBreakerState s;
  s.task_name = "t";
  s.state = state;
  s.threshold = 3;
  s.window_ms = 60000;
  s.cooldown_ms = 30000;
  s.half_open_max_probes = 5;
  s.half_open_success_rate = 0.8;
  return s;
}

enum class Event { Allow, Failure, Success };

// One row is one event applied to one stored record.
struct TransitionCase {
  const char* name;
  CircuitBreakerState before;
  Event event;
  std::int64_t now;
  CircuitBreakerState after;  // equal to `before` when nothing may be saved
  bool saved;
  // The default lets rows for the other two events leave this out, as it is read only in the Allow
  // branch.
  bool allowed = true;  // for Allow
};

// Takes the record by value and returns the changed copy, so rows built from a shared base such as
// `open` or `half` cannot affect each other.
template <class F>
CircuitBreakerState with(CircuitBreakerState s, F f) {
  f(s);
  return s;
}

std::vector<TransitionCase> transition_cases() {
  // Opened at 1000 with a cooldown of 30000, so the wait ends at 31000: a call at 30999 is refused
  // and one at 31000 moves to half-open.
  const auto open = with(breaker(kOpen), [](auto& s) {
    s.failure_count = 3;
    s.last_failure_at = 1000;
    s.opened_at = 1000;
  });
  // Half-open since 40000, so its cooldown ends at 70000. With the probes used up, a call at 69999
  // is refused without a save, and one at 70000 reopens the breaker.
  const auto half = with(breaker(kHalfOpen), [](auto& s) {
    s.failure_count = 3;
    s.last_failure_at = 1000;
    s.half_open_at = 40000;
  });
  // The record expected after closing: counters and both phase timestamps are cleared, while
  // last_failure_at and the configured limits stay.
  const auto reset_of = [](CircuitBreakerState s) {
    s.state = kClosed;
    s.failure_count = 0;
    s.opened_at.reset();
    s.half_open_at.reset();
    s.half_open_probe_count = s.half_open_success_count = s.half_open_failure_count = 0;
    return s;
  };
  // Window rows: 60000 - 0 equals the window and still counts, while 75000 - 10000 = 65000 exceeds
  // it and restarts the count at 1. Reopening clears the half-open counters but keeps
  // failure_count. With two probes at 0.6, one success and one failure give 0.5, so the breaker
  // reopens.
  return {
      // closed: allow answers yes without saving
      {"closed allow", breaker(kClosed), Event::Allow, 5000, breaker(kClosed), false, true},
      {"unknown code allow", breaker(7), Event::Allow, 5000, breaker(7), false, true},
      // closed failures: counted within the window, restarted outside it
      {"first failure", breaker(kClosed), Event::Failure, 5000,
       with(breaker(kClosed), [](auto& s) { s.failure_count = 1; s.last_failure_at = 5000; }), true},
      {"failure at window edge counts", with(breaker(kClosed), [](auto& s) { s.failure_count = 1; s.last_failure_at = 0; }),
       Event::Failure, 60000, with(breaker(kClosed), [](auto& s) { s.failure_count = 2; s.last_failure_at = 60000; }), true},
      {"failure past window restarts", with(breaker(kClosed), [](auto& s) { s.failure_count = 2; s.last_failure_at = 10000; }),
       Event::Failure, 75000, with(breaker(kClosed), [](auto& s) { s.failure_count = 1; s.last_failure_at = 75000; }), true},
      {"third failure opens, probe counters kept",
       with(breaker(kClosed), [](auto& s) { s.failure_count = 2; s.last_failure_at = 10000; s.half_open_success_count = 2; }),
       Event::Failure, 20000,
       with(breaker(kOpen), [](auto& s) { s.failure_count = 3; s.last_failure_at = 20000; s.opened_at = 20000; s.half_open_success_count = 2; }),
       true},
      {"threshold 1 opens at once", with(breaker(kClosed), [](auto& s) { s.threshold = 1; }), Event::Failure, 9,
       with(breaker(kOpen), [](auto& s) { s.threshold = 1; s.failure_count = 1; s.last_failure_at = 9; s.opened_at = 9; }), true},
      {"threshold 0 opens at once", with(breaker(kClosed), [](auto& s) { s.threshold = 0; }), Event::Failure, 9,
       with(breaker(kOpen), [](auto& s) { s.threshold = 0; s.failure_count = 1; s.last_failure_at = 9; s.opened_at = 9; }), true},
      {"unknown code below threshold stays", breaker(7), Event::Failure, 9,
       with(breaker(7), [](auto& s) { s.failure_count = 1; s.last_failure_at = 9; }), true},
      {"unknown code at threshold writes open", with(breaker(7), [](auto& s) { s.threshold = 1; }), Event::Failure, 9,
       with(breaker(kOpen), [](auto& s) { s.threshold = 1; s.failure_count = 1; s.last_failure_at = 9; s.opened_at = 9; }), true},
      {"failure count saturates",
       with(breaker(kClosed), [](auto& s) { s.threshold = std::numeric_limits<std::int32_t>::max(); s.failure_count = std::numeric_limits<std::int32_t>::max(); s.last_failure_at = 1; }),
       Event::Failure, 2,
       with(breaker(kOpen), [](auto& s) { s.threshold = std::numeric_limits<std::int32_t>::max(); s.failure_count = std::numeric_limits<std::int32_t>::max(); s.last_failure_at = 2; s.opened_at = 2; }),
       true},
      {"elapsed saturates for an ancient failure",
       with(breaker(kClosed), [](auto& s) { s.failure_count = 1; s.last_failure_at = std::numeric_limits<std::int64_t>::min(); s.window_ms = std::numeric_limits<std::int64_t>::max(); }),
       Event::Failure, 5,
       with(breaker(kClosed), [](auto& s) { s.failure_count = 2; s.last_failure_at = 5; s.window_ms = std::numeric_limits<std::int64_t>::max(); }),
       true},
      // closed successes
      {"success without failures writes nothing", breaker(kClosed), Event::Success, 5000, breaker(kClosed), false},
      {"success clears failures, keeps last_failure_at",
       with(breaker(kClosed), [](auto& s) { s.failure_count = 2; s.last_failure_at = 100; }), Event::Success, 5000,
       with(breaker(kClosed), [](auto& s) { s.last_failure_at = 100; }), true},
      // open: cooldown measured from opened_at
      {"open before cooldown", open, Event::Allow, 30999, open, false, false},
      {"open at cooldown goes half-open", with(open, [](auto& s) { s.half_open_probe_count = 4; s.half_open_failure_count = 1; }),
       Event::Allow, 31000,
       with(open, [](auto& s) { s.state = kHalfOpen; s.half_open_at = 31000; }), true, true},
      {"open without opened_at: elapsed is now", with(open, [](auto& s) { s.opened_at.reset(); }), Event::Allow, 30000,
       with(open, [](auto& s) { s.opened_at.reset(); s.state = kHalfOpen; s.half_open_at = 30000; }), true, true},
      {"open failure keeps opened_at", open, Event::Failure, 20000,
       with(open, [](auto& s) { s.failure_count = 4; s.last_failure_at = 20000; }), true},
      {"open success closes", open, Event::Success, 20000, reset_of(open), true},
      // half-open: probes
      {"half-open probe let through", half, Event::Allow, 41000,
       with(half, [](auto& s) { s.half_open_probe_count = 1; }), true, true},
      {"half-open probes used up, in cooldown", with(half, [](auto& s) { s.half_open_probe_count = 5; }), Event::Allow,
       69999, with(half, [](auto& s) { s.half_open_probe_count = 5; }), false, false},
      {"half-open probes never reported: reopen", with(half, [](auto& s) { s.half_open_probe_count = 5; s.half_open_success_count = 1; }),
       Event::Allow, 70000,
       with(half, [](auto& s) { s.state = kOpen; s.opened_at = 70000; s.half_open_at.reset(); }), true, false},
      // half-open outcomes with 5 probes at 0.8
      {"half-open success counted", half, Event::Success, 41000,
       with(half, [](auto& s) { s.half_open_success_count = 1; }), true},
      {"half-open fifth success at rate closes", with(half, [](auto& s) { s.half_open_success_count = 3; s.half_open_failure_count = 1; }),
       Event::Success, 41000, reset_of(half), true},
      {"half-open budget done below rate reopens, failures kept",
       with(half, [](auto& s) { s.half_open_max_probes = 2; s.half_open_failure_count = 1; s.half_open_success_rate = 0.6; }),
       Event::Success, 41000,
       with(half, [](auto& s) { s.half_open_max_probes = 2; s.half_open_success_rate = 0.6; s.state = kOpen; s.opened_at = 41000; s.half_open_at.reset(); }),
       true},
      {"half-open first failure keeps phase", half, Event::Failure, 41000,
       with(half, [](auto& s) { s.half_open_failure_count = 1; s.failure_count = 4; s.last_failure_at = 41000; }), true},
      {"half-open second failure makes rate unreachable", with(half, [](auto& s) { s.half_open_failure_count = 1; }),
       Event::Failure, 41000,
       with(half, [](auto& s) { s.state = kOpen; s.failure_count = 4; s.last_failure_at = 41000; s.opened_at = 41000; s.half_open_at.reset(); }),
       true},
      {"half-open failure using the last probe reopens", with(half, [](auto& s) { s.half_open_success_count = 4; }),
       Event::Failure, 41000,
       with(half, [](auto& s) { s.state = kOpen; s.failure_count = 4; s.last_failure_at = 41000; s.opened_at = 41000; s.half_open_at.reset(); }),
       true},
      {"half-open with no probes: any failure reopens", with(half, [](auto& s) { s.half_open_max_probes = 0; s.half_open_success_rate = 0; }),
       Event::Failure, 41000,
       with(half, [](auto& s) { s.half_open_max_probes = 0; s.half_open_success_rate = 0; s.state = kOpen; s.failure_count = 4; s.last_failure_at = 41000; s.opened_at = 41000; s.half_open_at.reset(); }),
       true},
  };
}

TEST(CircuitBreakerTest, TransitionsByStateEventAndClock) {
  for (const auto& c : transition_cases()) {
    MemoryBreakerStore store;
    // A fresh store for each row, seeded without a save, keeps the counter at zero before the
    // event.
    store.records["t"] = c.before;
    switch (c.event) {
      case Event::Allow: {
        auto got = CircuitBreaker::allow(store, "t", c.now);
        // Must stop here on an error, since the next line reads the value and an expected holding
        // an error has none.
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(*got, c.allowed) << c.name;
        break;
      }
      case Event::Failure: ASSERT_TRUE(CircuitBreaker::record_failure(store, "t", c.now).has_value()) << c.name; break;
      case Event::Success: ASSERT_TRUE(CircuitBreaker::record_success(store, "t", c.now).has_value()) << c.name; break;
    }
    // Catches needless writes: saving an unchanged record would still pass the comparison below.
    EXPECT_EQ(store.saves, c.saved ? 1 : 0) << c.name;
    EXPECT_EQ(store.records["t"], c.after) << c.name;
  }
}

// The first call lands exactly on the cooldown and changes the state, the next five use the
// probes, and the seventh at 30006 is refused because the half-open cooldown runs until 60000.
TEST(CircuitBreakerTest, HalfOpenAdmitsTheTransitionJobThenTheProbes) {
  MemoryBreakerStore store;
  auto s = breaker(kOpen);
  s.opened_at = 0;
  store.records["t"] = s;
  std::vector<bool> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(CircuitBreaker::allow(store, "t", 30000 + i).value());
  // the move to half-open, five probes, then refused
  EXPECT_EQ(answers, (std::vector<bool>{true, true, true, true, true, true, false}));
  // Six calls were let through but only five counted: the call that made the transition takes no
  // probe, and the refused one adds nothing.
  EXPECT_EQ(store.records["t"].half_open_probe_count, 5);
}

TEST(CircuitBreakerTest, OutcomeSequencesDecideTheHalfOpenPhase) {
  struct SequenceCase {
    std::vector<Event> events;
    std::int32_t final_state;
  };
  // The first two rows both hold four successes and one failure, yet end differently: a failure on
  // the last probe reopens, while an early one is outweighed once the fifth outcome brings the
  // rate to 4/5. Four successes alone do not close the breaker early. Two successes out of five
  // leave the phase undecided.
  const std::vector<SequenceCase> cases = {
      {{Event::Success, Event::Success, Event::Success, Event::Success, Event::Failure}, kOpen},
      {{Event::Failure, Event::Success, Event::Success, Event::Success, Event::Success}, kClosed},
      {{Event::Failure, Event::Failure}, kOpen},
      {{Event::Success, Event::Success}, kHalfOpen},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MemoryBreakerStore store;
    auto s = breaker(kHalfOpen);
    s.half_open_at = 0;
    store.records["t"] = s;
    for (Event e : cases[i].events) {
      // No allow call is made and the clock stands still, so the phase is decided by the reported
      // outcomes alone.
      auto r = e == Event::Success ? CircuitBreaker::record_success(store, "t", 100)
                                   : CircuitBreaker::record_failure(store, "t", 100);
      ASSERT_TRUE(r.has_value());
    }
    EXPECT_EQ(store.records["t"].state, cases[i].final_state) << "case " << i;
  }
}

// A task without a record is allowed, and its outcomes are accepted but dropped.
TEST(CircuitBreakerTest, NoRecordMeansNoBreaker) {
  MemoryBreakerStore store;
  EXPECT_EQ(CircuitBreaker::allow(store, "none", 5).value(), true);
  EXPECT_TRUE(CircuitBreaker::record_failure(store, "none", 5).has_value());
  EXPECT_TRUE(CircuitBreaker::record_success(store, "none", 5).has_value());
  EXPECT_EQ(store.saves, 0);
  // Checked with empty() because looking up a key with operator[] would itself insert a record.
  EXPECT_TRUE(store.records.empty());
}

TEST(CircuitBreakerTest, RegisterCreatesOnceAndKeepsAStoredBreaker) {
  MemoryBreakerStore store;
  // The values are positional: window, cooldown, success rate, threshold, then probe count, as the
  // expected record below spells out.
  const CircuitBreakerConfig config{60000, 300000, 0.5, 4, 2};
  ASSERT_TRUE(CircuitBreaker::register_task(store, "t", config).has_value());
  auto expected = breaker(kClosed);
  expected.threshold = 4;
  expected.window_ms = 60000;
  expected.cooldown_ms = 300000;
  expected.half_open_max_probes = 2;
  expected.half_open_success_rate = 0.5;
  EXPECT_EQ(store.records["t"], expected);

  // Gives the stored breaker a live count, so a second registration that started afresh would show
  // up as a lost value.
  store.records["t"].failure_count = 2;
  // Differs from the first config in every value, so overwriting any limit would change the
  // record.
  const CircuitBreakerConfig other{1, 1, 0.1, 99, 9};
  ASSERT_TRUE(CircuitBreaker::register_task(store, "t", other).has_value());
  EXPECT_EQ(store.saves, 1);
  EXPECT_EQ(store.records["t"].threshold, 4);
  EXPECT_EQ(store.records["t"].failure_count, 2);
}

TEST(CircuitBreakerTest, StorageErrorsComeBackUnchanged) {
  MemoryBreakerStore store;
  // Opened at 0 and asked at 30000, the breaker is exactly due for half-open, which forces the
  // save that is set to fail.
  store.records["t"] = with(breaker(kOpen), [](auto& s) { s.opened_at = 0; });
  store.fail_save = true;
  auto allowed = CircuitBreaker::allow(store, "t", 30000);
  ASSERT_FALSE(allowed.has_value());
  EXPECT_EQ(allowed.error().message(), "storage error: save failed");
  EXPECT_EQ(store.records["t"].state, kOpen);  // the transition is lost, not half-applied

  // fail_save is still on, so getting the read error back shows that the read comes first in all
  // three calls.
  store.fail_get = true;
  // The braced list runs all three calls before the loop body starts, each with the read failing.
  // Task "u" has no record, so registering it would otherwise go on to a save.
  for (auto r : {CircuitBreaker::record_failure(store, "t", 1), CircuitBreaker::record_success(store, "t", 1),
                 CircuitBreaker::register_task(store, "u", CircuitBreakerConfig{})}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "storage error: get failed");
  }
}

}  // namespace
}  // namespace kestal
