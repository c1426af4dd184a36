// Joining subscriptions with job counts, pending ages and dead letters into
// one backlog record per subscription.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestal/statements/topics_backlog.hpp"

namespace kestal::statements {
namespace {

// Feeds small hand-made row sets to assemble_topic_backlog_stats and compares the resulting
// records with expected ones. The function takes subscriptions, status counts, oldest pending
// times, dead-letter counts and the current time, and the subscriptions alone decide which records
// exist. Helpers build subscriptions and expected records with matching queue and flag values, so
// a test spells out just the fields it is about. Results are compared as maps keyed by topic and
// name, which leaves output order unchecked.
SubEntry sub(std::string topic, std::string name, std::string mode = "fanout", std::string task = "task") {
  SubEntry s;
  s.topic = std::move(topic);
  s.subscription_name = std::move(name);
  s.task_name = std::move(task);
  s.queue = "q";
  s.active = true;
  s.durable = false;
  s.mode = std::move(mode);
  return s;
}

using Keyed = std::map<std::pair<std::string, std::string>, SubscriptionBacklog>;

// A map would silently hide a repeated key, so both the insertion result and the final size are
// checked; two records for one subscription fail the test.
Keyed by_key(const std::vector<SubscriptionBacklog>& v) {
  Keyed out;
  for (const auto& b : v) EXPECT_TRUE(out.emplace(std::make_pair(b.topic, b.subscription_name), b).second);
  EXPECT_EQ(out.size(), v.size());
  return out;
}

// The queue and both flags must stay in step with sub(), or every comparison fails. The
// subscription's mode has no counterpart in the record.
SubscriptionBacklog record(std::string topic, std::string name, std::int64_t pending, std::int64_t running,
                           std::int64_t dead, std::optional<std::int64_t> age, std::string task = "task") {
  return SubscriptionBacklog{std::move(topic), std::move(name), std::move(task), "q", true, false,
                             pending,          running,         dead,            age};
}

// For t/a, status 0 gives 4 and then 5, so pending is 5; status 1 gives 2 running, and the age is
// 1500 - 1000 = 500.
TEST(TopicBacklog, JoinsEveryInputPerSubscription) {
  const auto out = assemble_topic_backlog_stats(
      {sub("t", "a"), sub("t", "b", "log"), sub("u", "a")},
      {{"t", "a", 0, 4}, {"t", "a", 1, 2}, {"u", "a", 1, 7}, {"t", "a", 2, 99}, {"t", "a", 0, 5}},
      {{"t", "a", 1000}, {"u", "a", std::nullopt}},
      {{"t", "a", 3}, {"t", "b", 1}}, 1500);
  // Status 2 rows are ignored; a later row of the same status overwrites.
  const Keyed want = {
      {{"t", "a"}, record("t", "a", 5, 2, 3, 500)},
      {{"t", "b"}, record("t", "b", 0, 0, 1, std::nullopt)},
      {{"u", "a"}, record("u", "a", 0, 7, 0, std::nullopt)},
  };
  EXPECT_EQ(by_key(out), want);
}

// Covers an unknown topic, a missing topic and an unknown name. None of them may create a record
// or add to t/a, which stays at zero with no age.
TEST(TopicBacklog, RowsWithoutASubscriptionAreDropped) {
  const auto out = assemble_topic_backlog_stats(
      {sub("t", "a")},
      {{"gone", "a", 0, 4}, {std::nullopt, "a", 0, 9}, {"t", "other", 1, 1}},
      {{"gone", "a", 10}, {std::nullopt, "a", 10}},
      {{"t", "b", 3}, {std::nullopt, "a", 2}}, 100);
  EXPECT_EQ(by_key(out), (Keyed{{{"t", "a"}, record("t", "a", 0, 0, 0, std::nullopt)}}));
}

TEST(TopicBacklog, AgesNeverGoBelowZero) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::optional<std::int64_t> oldest;
    std::optional<std::int64_t> want;
  };
  // The last case has a true difference beyond the 64-bit range, so the age must stop at
  // INT64_MAX. A missing oldest time stays missing and doesn't turn into 0.
  const Case cases[] = {
      {"ordinary", 10'000, 4'000, 6'000},
      {"created now", 4'000, 4'000, 0},
      {"created after now", 4'000, 9'000, 0},
      {"clock before the epoch reads 0", 0, 4'000, 0},
      {"no oldest time", 10'000, std::nullopt, std::nullopt},
      {"far past does not overflow", INT64_MAX, INT64_MIN, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = assemble_topic_backlog_stats({sub("t", "a")}, {}, {{"t", "a", c.oldest}}, {}, c.now);
    // Must be fatal, because the next line reads out[0].
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].oldest_pending_age_ms, c.want);
  }
}

// The count of 2 is reported once, on the surviving record, whose task is "new".
TEST(TopicBacklog, DuplicateSubscriptionsKeepTheLaterOne) {
  const auto out = assemble_topic_backlog_stats({sub("t", "a", "fanout", "old"), sub("t", "a", "log", "new")},
                                                {{"t", "a", 0, 2}}, {}, {}, 0);
  EXPECT_EQ(by_key(out), (Keyed{{{"t", "a"}, record("t", "a", 2, 0, 0, std::nullopt, "new")}}));
}

TEST(TopicBacklog, NoSubscriptionsNoRecords) {
  EXPECT_TRUE(assemble_topic_backlog_stats({}, {{"t", "a", 0, 4}}, {{"t", "a", 1}}, {{"t", "a", 1}}, 5).empty());
}

}  // namespace
}  // namespace kestal::statements
