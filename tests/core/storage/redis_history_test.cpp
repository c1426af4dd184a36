// Task metrics and replay history on Redis.
#include <gtest/gtest.h>

#include "kestal/common/clock.hpp"
#include "kestal/common/uuid.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"
#include "redis_store_test.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RedisKeySpace;

// Metrics are seeded with raw commands where the test needs an exact time or id, and through
// record_metric where the stored form itself is checked. Both must lay out the same keys, or the
// seeded reads would prove nothing about recorded ones.
class RedisHistoryTest : public RedisStoreTest {
 protected:
  // A metric placed as record_metric leaves it, at a chosen time.
  MetricEntry seed_metric(std::string id, std::string task, std::int64_t at, std::optional<std::string> ns = {}) {
    MetricEntry m{std::move(id), std::move(task), "job", 10, 20, true, at, std::move(ns)};
    std::string json;
    m.serialize(json);
    raw().cmd({"SET", key("metric:") + m.id, json});
    raw().cmd({"ZADD", key("metrics:all"), std::to_string(at), m.id});
    // A metric stands in two indexes, one over everything and one for its task, both scored by its
    // time. Reads with a task and reads without one can each be tested on the same seeds.
    raw().cmd({"ZADD", key("metrics:by_task:") + m.task_name, std::to_string(at), m.id});
    return m;
  }
  static std::vector<std::string> ids(const std::vector<MetricEntry>& v) {
    std::vector<std::string> out;
    for (const auto& m : v) out.push_back(m.id);
    return out;
  }
};

TEST_F(RedisHistoryTest, RecordedMetricReadsBack) {
  // Taken before the write, so the recorded time cannot be earlier and the inclusive `since` is
  // sure to find the metric.
  const std::int64_t before = now_ms();
  ASSERT_TRUE(store().record_metric("task", "job-1", 1500, 4096, false, "n"));
  auto got = store().get_metrics("task", before, "n", 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const MetricEntry& m = got->front();
  EXPECT_EQ(m.task_name, "task");
  EXPECT_EQ(m.job_id, "job-1");
  EXPECT_EQ(m.wall_time_ns, 1500);
  EXPECT_EQ(m.memory_bytes, 4096);
  EXPECT_FALSE(m.succeeded);
  EXPECT_GE(m.recorded_at, before);
  EXPECT_EQ(m.namespace_, "n");
  // The textual form of a UUID is 36 characters long, hyphens included.
  EXPECT_EQ(m.id.size(), 36u);
  // The index score and the time in the document must be equal, since range reads select by score
  // while callers see the document.
  EXPECT_EQ(raw().score(key("metrics:all"), m.id), static_cast<double>(m.recorded_at));
}

TEST_F(RedisHistoryTest, MetricReadsFilterAndOrder) {
  seed_metric("m1", "a", 100);
  seed_metric("m2", "a", 200, "n");
  // m4 is seeded before m3 at the same time 200, so the expected order m3, m4 cannot come from
  // insertion order.
  seed_metric("m4", "b", 200);
  seed_metric("m3", "b", 200, "n");
  seed_metric("m0", "a", 99);
  struct Case {
    const char* name;
    std::optional<std::string> task;
    std::int64_t since;
    std::optional<std::string> ns;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // Times run downwards but ids upwards within one time: m2, m3 and m4 at 200 come before m1 at
  // 100. A plain reverse range in Redis would give equal scores in descending id order, so the
  // ties need a sort of their own. m0 at 99 shows the lower bound, and the namespace "n" leaves
  // out metrics without one.
  const std::vector<Case> cases = {
      {"every task, newest first, ties by id", std::nullopt, 100, std::nullopt, 10, {"m2", "m3", "m4", "m1"}},
      {"since is inclusive", "a", 100, std::nullopt, 10, {"m2", "m1"}},
      {"one task's index", "b", 0, std::nullopt, 10, {"m3", "m4"}},
      {"a namespace leaves out the others and none", std::nullopt, 0, "n", 10, {"m2", "m3"}},
      {"limit", std::nullopt, 0, std::nullopt, 2, {"m2", "m3"}},
      {"limit below one reads nothing", std::nullopt, 0, std::nullopt, 0, {}},
      {"nothing since", std::nullopt, 201, std::nullopt, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store().get_metrics(c.task, c.since, c.ns, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(ids(*got), c.want);
  }
  // A document purged between the index read and its fetch is passed over.
  raw().cmd({"DEL", key("metric:m2")});
  auto got = store().get_metrics(std::nullopt, 0, "n", 10);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{"m3"});
  raw().cmd({"SET", key("metric:m3"), "{broken"});
  auto broken = store().get_metrics(std::nullopt, 0, "n", 10);
  // A missing document is passed over, but one that cannot be parsed fails the whole read with a
  // Json error.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), CoreError::Kind::Json);
}

TEST_F(RedisHistoryTest, PurgeRemovesEverythingUpToTheCutoffInPages) {
  // More than two purge pages at or before the cutoff, some after it.
  constexpr int kOld = 1203;
  // Odd numbers go to task "a" and even ones to "b". Only seven different times are used, so many
  // metrics share a score and a page may end in the middle of a tie. Zero padding keeps the ids in
  // numeric order.
  for (int i = 0; i < kOld; ++i) seed_metric(fmt::format("old{:05}", i), i % 2 ? "a" : "b", 1000 + i % 7);
  seed_metric("edge", "a", 2000);
  seed_metric("new", "a", 2001);
  raw().cmd({"DEL", key("metric:old00003")});                 // document already gone
  raw().cmd({"SET", key("metric:old00004"), "{unreadable"});  // stays in its task index
  auto counted = store().count_metrics_before(2000);
  ASSERT_TRUE(counted) << counted.error().message();
  // The 1203 old metrics and "edge" at exactly 2000 make 1204; "new" at 2001 is outside. The
  // metric whose document was deleted is counted too, because its index entry is still there.
  EXPECT_EQ(*counted, kOld + 1u);
  auto purged = store().purge_metrics(2000);
  ASSERT_TRUE(purged) << purged.error().message();
  // Both damaged metrics count as purged, so the number matches the count taken before.
  EXPECT_EQ(*purged, kOld + 1u);
  EXPECT_EQ(raw().strings({"ZRANGE", key("metrics:all"), "0", "-1"}), std::vector<std::string>{"new"});
  // A metric whose document was gone cannot name its task: that index entry
  // stays, as does the one of the unreadable document.
  EXPECT_EQ(raw().strings({"ZRANGE", key("metrics:by_task:a"), "0", "-1"}),
            (std::vector<std::string>{"old00003", "new"}));
  EXPECT_EQ(raw().strings({"ZRANGE", key("metrics:by_task:b"), "0", "-1"}), std::vector<std::string>{"old00004"});
  // The document that could not be parsed is still deleted, although its task entry is left
  // behind.
  EXPECT_FALSE(raw().get(key("metric:old00004")));
  EXPECT_FALSE(raw().get(key("metric:edge")));
  EXPECT_TRUE(raw().get(key("metric:new")));
  auto none = store().count_metrics_before(2000);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0u);
}

TEST_F(RedisHistoryTest, ReplayHistoryNewestFirst) {
  // An id that was never replayed gives an empty list, not an error.
  auto never = store().get_replay_history("orig");
  ASSERT_TRUE(never) << never.error().message();
  EXPECT_TRUE(never->empty());

  ASSERT_TRUE(store().record_replay_history("orig", "copy-1", Bytes{1, 2}, std::nullopt, "boom", std::nullopt));
  auto one = store().get_replay_history("orig");
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().replay_job_id, "copy-1");
  EXPECT_EQ(one->front().original_result, (Bytes{1, 2}));
  EXPECT_EQ(one->front().original_error, "boom");
  EXPECT_FALSE(one->front().replay_result);

  // Entries at chosen times: newest first, equal times in recorded order, a
  // missing document left out.
  auto seed = [&](std::string id, std::int64_t at) {
    // Just the first four fields are set, since the ordering checks need no results or errors.
    ReplayHistoryEntry e{id, "orig", "copy-" + id, at};
    std::string json;
    e.serialize(json);
    raw().cmd({"SET", key("replay:") + id, json});
    raw().cmd({"RPUSH", key("replay:by_original:orig"), id});
  };
  seed("r1", 10);
  // r2 and r3 share the time 30 and r1 lies at 10, so newest first with recorded order kept gives
  // r2, r3, r1. Sorting by time alone without keeping equal entries in place could swap the first
  // two.
  seed("r2", 30);
  seed("r3", 30);
  raw().cmd({"RPUSH", key("replay:by_original:orig"), "missing"});
  auto all = store().get_replay_history("orig");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> order;
  for (const auto& e : *all) order.push_back(e.id);
  // The list holds five ids, but "missing" has no document behind it, so four entries come back.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], one->front().id);  // recorded now, far after the seeded times
  EXPECT_EQ(std::vector<std::string>(order.begin() + 1, order.end()), (std::vector<std::string>{"r2", "r3", "r1"}));
}

}  // namespace
}  // namespace kestal::storage::redis
