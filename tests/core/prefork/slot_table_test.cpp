#include "kestal/prefork/slot_table.hpp"

#include <gtest/gtest.h>

#include <limits>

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

TEST(SlotTable, OnlyExpiredRecordsAreTaken) {
  SlotTable t;
  std::vector<SlotRecord> left;
  const auto g = t.begin_generation(left);
  const MonoTime now = std::chrono::steady_clock::now();
  auto soon = rec("soon");
  soon.deadline = now;
  auto later = rec("later");
  later.deadline = now + std::chrono::seconds(5);
  ASSERT_TRUE(t.put(g, soon));
  ASSERT_TRUE(t.put(g, later));
  ASSERT_TRUE(t.put(g, rec("never")));
  std::uint64_t gen = 0;
  auto expired = t.take_expired(now, &gen);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].job_id, "soon");
  EXPECT_EQ(gen, g);
  EXPECT_TRUE(t.take_expired(now + std::chrono::seconds(4)).empty());
  EXPECT_EQ(t.take_expired(now + std::chrono::hours(1000)).size(), 1u);
  EXPECT_EQ(t.count(), 1u);
}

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
      EXPECT_EQ(*d - now, std::chrono::milliseconds(c.timeout_ms));
    }
  }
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
