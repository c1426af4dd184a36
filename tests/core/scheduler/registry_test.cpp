// In-flight bookkeeping, lease registry and lease texts.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestal/scheduler/in_flight.hpp"
#include "kestal/scheduler/lease_registry.hpp"

namespace kestal::scheduler {
namespace {

InFlightEntry entry(std::string task, std::int32_t attempt, std::uint64_t epoch) {
  return InFlightEntry{epoch, std::move(task), "w1", attempt};
}

TEST(LeaseText, ElevenUrlSafeCharactersBigEndian) {
  struct Case {
    std::uint64_t epoch;
    const char* text;
  };
  // Big-endian bytes: 0x00..01 ends in the last symbols; all ones is "__________8".
  const Case cases[] = {
      {0, "AAAAAAAAAAA"},
      {1, "AAAAAAAAAAE"},
      {0x0100000000000000ULL, "AQAAAAAAAAA"},
      {UINT64_MAX, "__________8"},
      {0xFBFF000000000000ULL, "-_8AAAAAAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epoch);
    EXPECT_EQ(lease_text(c.epoch), c.text);
  }
  for (std::uint64_t e : {std::uint64_t{12345678901234567}, std::uint64_t{INT64_MAX}}) {
    const auto t = lease_text(e);
    ASSERT_EQ(t.size(), 11u);
    for (char ch : t) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << t;
  }
}

TEST(LeaseRegistry, RemoveIfCurrentKeepsANewerLease) {
  LeaseRegistry leases;
  EXPECT_EQ(leases.lease_of("j"), std::nullopt);
  leases.insert("j", "old");
  leases.insert("j", "new");
  EXPECT_EQ(leases.lease_of("j"), "new");
  leases.remove_if_current("j", "old");
  EXPECT_EQ(leases.lease_of("j"), "new");
  leases.remove_if_current("j", "new");
  EXPECT_EQ(leases.lease_of("j"), std::nullopt);
  leases.insert("k", "x");
  leases.remove("k");
  EXPECT_EQ(leases.size(), 0u);
}

TEST(InFlightRegistry, ReRegisteringReplacesWithoutCountingTwice) {
  InFlightRegistry reg;
  reg.add("j", entry("t", 0, 1));
  reg.add("j", entry("t", 0, 2));
  EXPECT_EQ(reg.in_flight(), 1u);
  EXPECT_EQ(reg.running_of("t"), 1u);
  EXPECT_EQ(reg.find("j")->epoch, 2u);
  // The same job under another task name moves its count.
  reg.add("j", entry("u", 0, 3));
  EXPECT_EQ(reg.running_of("t"), 0u);
  EXPECT_EQ(reg.running_of("u"), 1u);
}

TEST(InFlightRegistry, TakeMovesToRecentAndTellsFullness) {
  InFlightRegistry reg;
  auto none = reg.take("unknown", 1);
  EXPECT_FALSE(none.entry);
  EXPECT_FALSE(none.was_full);

  reg.add("a", entry("t", 0, 1));
  reg.add("b", entry("t", 0, 2));
  reg.add("c", entry("t", 0, 3));
  struct Case {
    const char* id;
    std::optional<std::size_t> limit;
    bool full;
  };
  // Three in flight, limit 2: full (at least the limit); then two, limit 2: full; then one: not.
  const Case cases[] = {{"a", 2, true}, {"b", 2, true}, {"c", 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto t = reg.take(c.id, c.limit);
    ASSERT_TRUE(t.entry);
    EXPECT_EQ(t.was_full, c.full);
    EXPECT_TRUE(reg.in_recent(c.id));
  }
  EXPECT_EQ(reg.running_of("t"), 0u);
  EXPECT_EQ(reg.in_flight(), 0u);
  // Without a limit nothing is ever full.
  reg.add("d", entry("t", 0, 4));
  EXPECT_FALSE(reg.take("d", std::nullopt).was_full);
  // The entry is still found in recent for a late result.
  EXPECT_EQ(reg.find("a"), entry("t", 0, 1));
}

// A job taken back unstarted can no longer be begun, and one begun can no
// longer be taken back unstarted: whichever comes first wins.
TEST(InFlightRegistry, TakingBackUnstartedAndBeginningExcludeEachOther) {
  InFlightRegistry reg;
  reg.add("back", entry("t", 0, 1));
  reg.add("begun", entry("t", 0, 2));
  ASSERT_TRUE(reg.mark_started("begun"));

  auto taken = reg.take_unstarted("back", 5);
  ASSERT_TRUE(taken.entry);
  EXPECT_EQ(*taken.entry, entry("t", 0, 1));
  EXPECT_FALSE(reg.mark_started("back"));
  EXPECT_FALSE(reg.holds("back"));

  EXPECT_FALSE(reg.take_unstarted("begun", 5).entry);
  EXPECT_TRUE(reg.holds("begun"));
  EXPECT_EQ(reg.running_of("t"), 1u);
  EXPECT_FALSE(reg.take_unstarted("unknown", 5).entry);
}

TEST(InFlightRegistry, RecentHoldsTheLast1024AndARetryLeavesIt) {
  InFlightRegistry reg;
  for (int i = 0; i < 1025; ++i) {
    const auto id = "j" + std::to_string(i);
    reg.add(id, entry("t", 0, static_cast<std::uint64_t>(i)));
    reg.take(id, std::nullopt);
  }
  EXPECT_FALSE(reg.in_recent("j0"));
  EXPECT_FALSE(reg.find("j0"));
  EXPECT_TRUE(reg.in_recent("j1"));
  EXPECT_TRUE(reg.in_recent("j1024"));

  reg.add("j5", entry("t", 1, 99));
  EXPECT_FALSE(reg.in_recent("j5"));
  EXPECT_EQ(reg.in_flight(), 1u);

  reg.remove("j5");
  reg.remove("j6");
  EXPECT_EQ(reg.in_flight(), 0u);
  EXPECT_FALSE(reg.find("j5"));
  EXPECT_FALSE(reg.find("j6"));
  EXPECT_EQ(reg.running_of("t"), 0u);
}

}  // namespace
}  // namespace kestal::scheduler
