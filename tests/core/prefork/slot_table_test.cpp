#include "kestal/prefork/slot_table.hpp"

#include <gtest/gtest.h>

namespace kestal::prefork {
namespace {

SlotRecord rec(std::string id, std::optional<std::string> lease = std::nullopt) {
  SlotRecord r;
  r.job_id = std::move(id);
  r.task_name = "t";
  r.lease = std::move(lease);
  return r;
}

TEST(SlotTable, AnAnswerTakesOnlyItsOwnJob) {
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  ASSERT_TRUE(t.put(g, rec("a")));
  ASSERT_TRUE(t.put(g, rec("b")));
  EXPECT_EQ(t.count(), 2u);
  // b's answer leaves a's record alone, and a second answer for b finds nothing.
  auto b = t.take(g, "b", std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->job_id, "b");
  EXPECT_FALSE(t.take(g, "b", std::nullopt));
  EXPECT_TRUE(t.holds("a"));
  EXPECT_EQ(t.count(), 1u);
  EXPECT_FALSE(t.take(g, "unknown", std::nullopt));
  EXPECT_EQ(t.count(), 1u);
}

TEST(SlotTable, LeasesPickTheRecordOfTheirAttempt) {
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  ASSERT_TRUE(t.put(g, rec("a", "old")));
  ASSERT_TRUE(t.put(g, rec("a", "new")));
  // The exact take refuses a lease no record carries.
  EXPECT_FALSE(t.take_exact(g, "a", std::string("other")));
  auto n = t.take(g, "a", std::string("new"));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->lease, "new");
  auto o = t.take_exact(g, "a", std::string("old"));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->lease, "old");
  EXPECT_EQ(t.count(), 0u);
}

TEST(SlotTable, AnEarlierProcessCannotTouchItsSuccessorsRecords) {
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g1 = t.begin_generation(left);
  ASSERT_TRUE(t.put(g1, rec("a")));
  // The child is replaced before its reader noticed: its record comes back
  // to be reported, and the old generation can neither take nor retire.
  const auto g2 = t.begin_generation(left);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].job_id, "a");
  ASSERT_TRUE(t.put(g2, rec("b")));
  EXPECT_FALSE(t.take(g1, "b", std::nullopt));
  EXPECT_TRUE(t.retire(g1).empty());
  EXPECT_TRUE(t.live());
  EXPECT_FALSE(t.put(g1, rec("c")));
  // Retiring the current generation hands back its records and refuses new ones.
  auto gone = t.retire(g2);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].job_id, "b");
  EXPECT_FALSE(t.live());
  EXPECT_FALSE(t.put(g2, rec("d")));
  EXPECT_EQ(t.count(), 0u);
}

TEST(SlotTable, TakeBackReturnsTheNewestRecordOfTheJob) {
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  ASSERT_TRUE(t.put(g, rec("a", "1")));
  ASSERT_TRUE(t.put(g, rec("a", "2")));
  auto back = t.take_back(g, "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lease, "2");
  EXPECT_EQ(t.count(), 1u);
}

SlotRecord timed(std::string id, std::int64_t timeout_ms, MonoTime written) {
  SlotRecord r = rec(std::move(id));
  r.timeout_ms = timeout_ms;
  r.started_at = written;
  return r;
}

TEST(SlotTable, AJobsClockStartsWhenTheChildGetsToIt) {
  using std::chrono::milliseconds;
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  const MonoTime t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.put(g, timed("first", 1000, t0)));
  // Written behind the running job: no deadline while it waits.
  ASSERT_TRUE(t.put(g, timed("second", 5000, t0)));
  ASSERT_TRUE(t.put(g, timed("third", 0, t0)));

  EXPECT_TRUE(t.take_expired(t0 + milliseconds(999)).empty());
  std::uint64_t gen = 0;
  auto expired = t.take_expired(t0 + milliseconds(1000), &gen);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].job_id, "first");
  EXPECT_EQ(gen, g);
  // The second started when the first was taken, not when it was written.
  EXPECT_TRUE(t.take_expired(t0 + milliseconds(5999)).empty());
  expired = t.take_expired(t0 + milliseconds(6000));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].job_id, "second");
  EXPECT_EQ(expired[0].started_at, t0 + milliseconds(1000));
  // A job without a timeout never expires.
  EXPECT_TRUE(t.take_expired(t0 + std::chrono::hours(1000)).empty());
  EXPECT_EQ(t.count(), 1u);
}

TEST(SlotTable, OnlyTheRunningJobLeavingStartsTheNext) {
  using std::chrono::milliseconds;
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  const MonoTime t0 = std::chrono::steady_clock::now() - std::chrono::hours(1);
  ASSERT_TRUE(t.put(g, timed("a", 1000, t0)));
  ASSERT_TRUE(t.put(g, timed("b", 1000, t0)));
  ASSERT_TRUE(t.put(g, timed("c", 1000, t0)));
  // c ends before it runs (a cancel): a keeps its clock, which ran out long ago.
  ASSERT_TRUE(t.take(g, "c", std::nullopt));
  const MonoTime timed_out = std::chrono::steady_clock::now();
  auto expired = t.take_expired(timed_out);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].job_id, "a");
  // b started when a was timed out, an hour after it was written.
  EXPECT_TRUE(t.take_expired(timed_out + milliseconds(999)).empty());
  // b answers: d, waiting behind it, starts now.
  ASSERT_TRUE(t.put(g, timed("d", 1000, t0)));
  const MonoTime answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.take(g, "b", std::nullopt));
  EXPECT_TRUE(t.take_expired(answered).empty());
  expired = t.take_expired(std::chrono::steady_clock::now() + milliseconds(1000));
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].job_id, "d");
  EXPECT_GE(expired[0].started_at, answered);
}

TEST(LeastLoaded, ChoosesAmongUsableChildrenLowestIndexOnTies) {
  struct Case {
    std::vector<std::uint32_t> loads;
    std::vector<bool> usable;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {{1, 0, 0}, {true, true, true}, 1},
      {{0, 0}, {true, true}, 0},
      // A dead child with the lowest load is never chosen.
      {{0, 2, 1}, {false, true, true}, 2},
      {{0, 0}, {false, false}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(least_loaded(c.loads, c.usable), c.chosen);
}

}  // namespace
}  // namespace kestal::prefork
