// Kept results: the pause between writes grows from 100 ms to 3 s with
// jitter, results fall due in order, and a result is held (the reaper asks)
// from the moment it is being written until it is written, forgotten or
// given up.
#include "kestal/scheduler/kept_results.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestal::scheduler {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const KeptClock::time_point kT0 = KeptClock::time_point{} + 1h;

JobResult success(std::string id) { return result::Success{std::move(id), "task", Bytes{1}, 10, 0}; }

std::vector<std::string> ids(const std::vector<KeptResult>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back(job_id_of(k.result));
  return out;
}

TEST(KeptWritePause, GrowsFromATenthOfASecondToThreeSecondsWithinItsUpperHalf) {
  struct Case {
    std::uint32_t failures;
    std::int64_t span_ms;  // the pause lies in [span/2, span]
  };
  const Case cases[] = {{0, 100},  {1, 100},  {2, 200},  {3, 400},  {4, 800},
                        {5, 1600}, {6, 3000}, {7, 3000}, {40, 3000}, {UINT32_MAX, 3000}};
  for (const auto& c : cases) {
    const std::int64_t half = c.span_ms / 2;
    const std::uint64_t spread = static_cast<std::uint64_t>(c.span_ms - half) + 1;
    // The draw's extremes reach both ends of the span; any draw stays inside.
    EXPECT_EQ(kept_write_pause(c.failures, 0), ms(half)) << c.failures;
    EXPECT_EQ(kept_write_pause(c.failures, spread - 1), ms(c.span_ms)) << c.failures;
    for (std::uint64_t draw : {std::uint64_t{7}, std::uint64_t{12345}, UINT64_MAX}) {
      const auto p = kept_write_pause(c.failures, draw);
      EXPECT_GE(p, ms(half)) << c.failures << " " << draw;
      EXPECT_LE(p, ms(c.span_ms)) << c.failures << " " << draw;
    }
  }
}

TEST(KeptResults, ResultsFallDueAfterTheirPauseEarliestFirst) {
  KeptResults kept;
  kept.keep(success("late"), std::nullopt, kT0 + 50ms, 0);  // due at +100 ms
  kept.keep(success("early"), Attempt{"w", 2, 9}, kT0, 0);   // due at +50 ms
  EXPECT_TRUE(kept.due(kT0 + 49ms).empty());
  EXPECT_EQ(ids(kept.due(kT0 + 50ms)), std::vector<std::string>{"early"});
  EXPECT_EQ(ids(kept.due(kT0 + 100ms)), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(kept.next_due(), kT0 + 50ms);
  // Due copies stay kept until settled, with the attempt they were judged by.
  auto due = kept.due(kT0 + 1s);
  EXPECT_EQ(due[0].attempt, (Attempt{"w", 2, 9}));
  EXPECT_EQ(due[0].failures, 1u);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(kept.holds("early"));
}

bool is_due(const KeptResults& kept, const std::string& id, KeptClock::time_point at) {
  for (const auto& k : kept.due(at))
    if (job_id_of(k.result) == id) return true;
  return false;
}

TEST(KeptResults, EachFailedWriteLengthensThePauseAndPostponingCountsNoFailure) {
  KeptResults kept;
  kept.keep(success("a"), std::nullopt, kT0, 0);
  kept.keep(success("b"), std::nullopt, kT0, 0);
  // a fails again and again: with the lowest draw its pause doubles from
  // 100 ms up to the cap's lower half.
  const std::int64_t pauses[] = {100, 200, 400, 800, 1500, 1500};
  auto now = kT0;
  for (const auto pause : pauses) {
    kept.failed_again("a", now, 0);
    EXPECT_FALSE(is_due(kept, "a", now + ms(pause) - 1ms)) << pause;
    EXPECT_TRUE(is_due(kept, "a", now + ms(pause))) << pause;
    now += ms(pause);
  }
  // b waits for a's next try without counting a failure of its own; a later
  // postponement never moves it earlier.
  kept.postpone("b", now + 2s);
  kept.postpone("b", now + 1s);
  EXPECT_FALSE(is_due(kept, "b", now + 2s - 1ms));
  const auto due = kept.due(now + 2s);
  ASSERT_EQ(ids(due), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(due[0].failures, 7u);
  EXPECT_EQ(due[1].failures, 1u);
}

TEST(KeptResults, ForgottenAndGivenUpResultsAreNoLongerHeld) {
  KeptResults kept;
  kept.keep(success("a"), std::nullopt, kT0, 0);
  kept.keep(success("b"), std::nullopt, kT0, 0);
  // A second result of the same job replaces the first rather than doubling it.
  kept.keep(result::Failure{"b", "task", "boom", 0, 3, 1, true, false}, std::nullopt, kT0, 0);
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<result::Failure>(kept.due(kT0 + 1s)[1].result));
  kept.forget("a");
  EXPECT_FALSE(kept.holds("a"));
  EXPECT_TRUE(kept.holds("b"));
  EXPECT_EQ(kept.clear(), std::vector<std::string>{"b"});
  EXPECT_FALSE(kept.holds("b"));
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(kept.next_due(), std::nullopt);
}

TEST(KeptResults, ResultsBeingWrittenAreHeldUntilAnsweredOrKept) {
  KeptResults kept;
  const std::vector<JobResult> first{success("a"), success("b")};
  const std::vector<JobResult> second{success("a")};  // a duplicate delivery in another batch
  kept.answering(first);
  kept.answering(second);
  EXPECT_TRUE(kept.holds("a"));
  EXPECT_TRUE(kept.holds("b"));
  EXPECT_EQ(kept.size(), 0u);  // in hand, not kept: nothing to write later
  // b's write failed for now: it stays held once its batch is answered.
  kept.keep(success("b"), std::nullopt, kT0, 0);
  kept.answered(first);
  EXPECT_TRUE(kept.holds("a"));  // the other batch still writes it
  EXPECT_TRUE(kept.holds("b"));
  kept.answered(second);
  EXPECT_FALSE(kept.holds("a"));
  EXPECT_TRUE(kept.holds("b"));
}

}  // namespace
}  // namespace kestal::scheduler
