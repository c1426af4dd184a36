// The job listings of RedisStorage over many jobs: a page reads what the page
// needs, not the store, and its order holds however many script calls it
// takes, through groups of jobs created in the same millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "../../../core/src/storage/redis/listings.hpp"
#include "job_store_fixtures.hpp"
#include "own_redis.hpp"
#include "redis_store_test.hpp"

namespace kestal::storage::redis {
namespace {

using testing::ids_of;
using testing::RawRedis;

struct Seeded {
  Job job;
  bool archived;
};

// The order of the listings, by offset or by cursor: newest first, the
// greater id first among equal times, live and archived jobs alike.
std::vector<std::string> in_order(std::vector<Seeded> jobs) {
  std::sort(jobs.begin(), jobs.end(), [&](const Seeded& a, const Seeded& b) {
    if (a.job.created_at != b.job.created_at) return a.job.created_at > b.job.created_at;
    return a.job.id > b.job.id;
  });
  std::vector<std::string> out;
  for (const auto& s : jobs) out.push_back(s.job.id);
  return out;
}

class RedisListingWalkTest : public RedisStoreTest, public ::testing::WithParamInterface<std::int64_t> {
 protected:
  void TearDown() override {
    set_listing_budget(0);
    RedisStoreTest::TearDown();
  }
  void seed(std::int64_t created, JobStatus status, std::string queue, std::string task,
            std::optional<std::string> ns = std::nullopt) {
    Job j = testing::stored_job(new_uuid(), std::move(queue), created);
    j.status = status;
    j.task_name = std::move(task);
    j.namespace_ = std::move(ns);
    const bool archived = is_terminal(status);
    if (archived) j.completed_at = created + 1;
    if (archived)
      testing::seed_archived_redis(space_, j);
    else
      testing::seed_live_redis(space_, j);
    seeded_.push_back({j, archived});
  }
  // Groups of one millisecond wider than the walk's reads, live and
  // archived, around jobs of times of their own.
  void seed_store() {
    for (int i = 0; i < 40; ++i)
      seed(1000, i % 5 == 0 ? JobStatus::Running : JobStatus::Pending, i % 2 ? "q1" : "q2", i % 3 ? "t2" : "t1",
           i % 4 ? std::nullopt : std::optional<std::string>("n"));
    for (int i = 0; i < 30; ++i) seed(1000, JobStatus::Cancelled, i % 2 ? "q1" : "q2", i % 3 ? "t2" : "t1");
    for (int i = 0; i < 10; ++i) seed(1000, JobStatus::Failed, "q1", "t1", "n");
    for (int i = 0; i < 20; ++i) seed(1 + i / 2, JobStatus::Pending, "q1", i % 3 ? "t2" : "t1");
    for (int i = 0; i < 20; ++i) seed(500 + i, JobStatus::Complete, i % 2 ? "q1" : "q2", "t2", "n");
    for (int i = 0; i < 5; ++i) seed(2000 + i, JobStatus::Dead, "q2", "t1");
  }
  // What a listing with `f` holds: a status of 0 or 1 reads live jobs, a
  // final one archived jobs, none both.
  std::vector<Seeded> matching(const JobFilter& f) const {
    std::vector<Seeded> out;
    for (const auto& s : seeded_) {
      const Job& j = s.job;
      if (f.status && (job_status_code(j.status) != *f.status || s.archived != (*f.status >= 2))) continue;
      if (f.queue && j.queue != *f.queue) continue;
      if (f.task_name && j.task_name != *f.task_name) continue;
      if (f.ns && j.namespace_ != f.ns) continue;
      if (f.created_after && j.created_at < *f.created_after) continue;
      if (f.created_before && j.created_at > *f.created_before) continue;
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> keyset_pages(const JobFilter& f, std::int64_t limit) {
    std::vector<std::string> seen;
    std::optional<KeysetCursor> cursor;
    for (std::size_t pages = 0; pages <= seeded_.size(); ++pages) {
      auto got = store().list_jobs_filtered_after(f, limit, cursor);
      EXPECT_TRUE(got) << got.error().message();
      if (!got || got->empty()) break;
      for (const auto& j : *got) seen.push_back(j.id);
      cursor = KeysetCursor{got->back().created_at, got->back().id};
    }
    return seen;
  }
  std::vector<std::string> offset_pages(const JobFilter& f, std::int64_t limit) {
    std::vector<std::string> seen;
    for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(seeded_.size()); offset += limit) {
      auto got = store().list_jobs_filtered(f, limit, offset);
      EXPECT_TRUE(got) << got.error().message();
      if (!got || got->empty()) break;
      for (const auto& j : *got) seen.push_back(j.id);
    }
    return seen;
  }

  std::vector<Seeded> seeded_;
};

TEST_P(RedisListingWalkTest, PagesKeepTheOrderAcrossScriptCalls) {
  seed_store();
  set_listing_budget(GetParam());
  struct Case {
    const char* name;
    std::function<void(JobFilter&)> set;
  };
  const std::vector<Case> cases = {
      {"no filter", [](JobFilter&) {}},
      {"pending", [](JobFilter& f) { f.status = 0; }},
      {"running", [](JobFilter& f) { f.status = 1; }},
      {"cancelled", [](JobFilter& f) { f.status = 5; }},
      {"cancelled in q1", [](JobFilter& f) { f.status = 5, f.queue = "q1"; }},
      {"pending of t1", [](JobFilter& f) { f.status = 0, f.task_name = "t1"; }},
      {"queue q2", [](JobFilter& f) { f.queue = "q2"; }},
      {"task t1", [](JobFilter& f) { f.task_name = "t1"; }},
      {"q1 and t1", [](JobFilter& f) { f.queue = "q1", f.task_name = "t1"; }},
      {"namespace", [](JobFilter& f) { f.ns = "n"; }},
      {"failed in a namespace", [](JobFilter& f) { f.status = 3, f.ns = "n"; }},
      {"created range", [](JobFilter& f) { f.created_after = 5, f.created_before = 1000; }},
      {"created range without the big group", [](JobFilter& f) { f.created_after = 505, f.created_before = 999; }},
      {"an unknown status", [](JobFilter& f) { f.status = 9; }},
  };
  for (const auto& c : cases) {
    JobFilter f;
    c.set(f);
    const auto want = matching(f);
    for (std::int64_t limit : {1, 7, 500}) {
      SCOPED_TRACE(std::string(c.name) + ", limit " + std::to_string(limit));
      EXPECT_EQ(keyset_pages(f, limit), in_order(want));
      EXPECT_EQ(offset_pages(f, limit), in_order(want));
    }
  }
}

TEST_P(RedisListingWalkTest, ACursorWhoseJobIsGoneGoesOnFromItsPlace) {
  seed_store();
  set_listing_budget(GetParam());
  const auto order = in_order(seeded_);
  // Jobs of the big group at 1000, on either side of the live and archived
  // ones, and the last job of the store.
  for (std::size_t at : {std::size_t{7}, std::size_t{30}, std::size_t{60}, order.size() - 1}) {
    SCOPED_TRACE("cursor at " + std::to_string(at));
    const auto gone = std::find_if(seeded_.begin(), seeded_.end(), [&](const Seeded& s) { return s.job.id == order[at]; });
    ASSERT_NE(gone, seeded_.end());
    // The cursor's job left the store; the listing goes on after its place.
    const std::string index = gone->archived ? keys().archived_created(gone->job.status) : key("jobs:all");
    ASSERT_FALSE(raw().cmd({"ZREM", index, gone->job.id}).error());
    auto got = store().list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 5,
                                       KeysetCursor{gone->job.created_at, gone->job.id}, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> want(order.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                  order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + 6)));
    EXPECT_EQ(ids_of(*got), want);
    const std::string score = std::to_string(-gone->job.created_at);
    ASSERT_FALSE(raw().cmd({"ZADD", index, score, gone->job.id}).error());
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, RedisListingWalkTest, ::testing::Values(2, 0),
                         [](const auto& info) { return info.param ? "Budget" + std::to_string(info.param) : "Default"; });

class RedisListingStoreTest : public RedisStoreTest {};

TEST_F(RedisListingStoreTest, JobsArchivedWithoutTheCreatedIndexesAreListed) {
  // Archived jobs as a store written before the created-time indexes of the
  // archive holds them, or a process of that time writes them: every other
  // index, and none of those.
  std::vector<std::string> cancelled;
  auto seed_old = [&](std::int64_t created, JobStatus status) {
    Job j = testing::stored_job(new_uuid(), created % 2 ? "q1" : "q2", created);
    j.status = status;
    j.completed_at = 1000 - created;
    testing::seed_archived_redis(space_, j);
    ASSERT_FALSE(raw().cmd({"ZREM", keys().archived_created(status), j.id}).error());
    if (status == JobStatus::Cancelled) cancelled.insert(cancelled.begin(), j.id);
  };
  for (int i = 0; i < 25; ++i) seed_old(100 + i, i % 5 ? JobStatus::Cancelled : JobStatus::Complete);
  auto got = store().list_jobs(5, std::nullopt, std::nullopt, 100, 0, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(*got), cancelled);
  auto all = store().list_jobs(std::nullopt, std::nullopt, std::nullopt, 100, 0, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 25u);

  // One archived since by such a process, and one by this store.
  seed_old(200, JobStatus::Cancelled);
  NewJob r = testing::request("later");
  auto later = store().enqueue_batch(std::vector<NewJob>{r});
  ASSERT_TRUE(later) << later.error().message();
  auto purged = store().purge_queue("later");
  ASSERT_TRUE(purged) << purged.error().message();
  auto again = store().list_jobs(5, std::nullopt, std::nullopt, 100, 0, std::nullopt);
  ASSERT_TRUE(again) << again.error().message();
  auto want = cancelled;
  want.insert(want.begin(), later->front().id);
  EXPECT_EQ(ids_of(*again), want);
}

// Keys the server looked up (found or not) since it started: the cost of the
// reads of every client, scripts included.
std::int64_t lookups(RawRedis& raw) {
  auto r = raw.cmd({"INFO", "stats"});
  std::int64_t n = 0;
  for (const char* field : {"keyspace_hits:", "keyspace_misses:"}) {
    const auto at = r.text.find(field);
    if (at != std::string::npos) n += std::stoll(r.text.substr(at + std::string_view(field).size()));
  }
  return n;
}

// A store on a server of the test's own: its counters count this test's
// reads alone.
class RedisListingCost : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_OWN_REDIS(server);
    auto s = RedisStorage::connect(server.url(), "kestal:");
    ASSERT_TRUE(s) << s.error().message();
    owned_ = std::move(*s);
  }
  RedisStorage& store() { return *owned_; }

  testing::OwnRedis server;

 private:
  std::shared_ptr<RedisStorage> owned_;
};

TEST_F(RedisListingCost, APageLooksUpWhatThePageNeedsNotTheStore) {
  RedisStorage& store = this->store();
  constexpr int kJobs = 4000;
  // Half cancelled by a purge of their queue, half pending in another queue,
  // one in a hundred of those of a rare task.
  for (const char* queue : {"bulk", "main"}) {
    std::vector<NewJob> batch;
    for (int i = 0; i < kJobs / 2; ++i) {
      NewJob r = testing::request(queue);
      if (std::string_view(queue) == "main" && i % 100 == 0) r.task_name = "rare";
      batch.push_back(std::move(r));
    }
    auto stored = store.enqueue_batch(batch);
    ASSERT_TRUE(stored) << stored.error().message();
  }
  auto purged = store.purge_queue("bulk");
  ASSERT_TRUE(purged) << purged.error().message();
  ASSERT_EQ(*purged, std::uint64_t{kJobs / 2});

  RawRedis raw(server.url());
  ASSERT_TRUE(raw.ok()) << raw.error_text();
  struct Case {
    const char* name;
    JobFilter filter;
  };
  auto filter = [](std::optional<std::int32_t> status, std::optional<std::string> queue,
                   std::optional<std::string> task) {
    JobFilter f;
    f.status = status;
    f.queue = std::move(queue);
    f.task_name = std::move(task);
    return f;
  };
  const std::vector<Case> cases = {
      {"no filter", filter(std::nullopt, std::nullopt, std::nullopt)},
      {"cancelled", filter(5, std::nullopt, std::nullopt)},
      {"cancelled of a queue", filter(5, "bulk", std::nullopt)},
      {"pending", filter(0, std::nullopt, std::nullopt)},
      {"pending of a rare task", filter(0, std::nullopt, "rare")},
      {"pending of a queue and task", filter(0, "main", "task")},
      {"a queue", filter(std::nullopt, "bulk", std::nullopt)},
  };
  // Far fewer than the jobs of any of those sets: a listing that read each
  // candidate's document, or each member of a status set, would pass it.
  constexpr std::int64_t kBound = kJobs / 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool keyset : {false, true}) {
      const std::int64_t before = lookups(raw);
      auto got = keyset ? store.list_jobs_filtered_after(c.filter, 10, std::nullopt)
                        : store.list_jobs_filtered(c.filter, 10, 0);
      const std::int64_t spent = lookups(raw) - before;
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), 10u);
      EXPECT_LT(spent, kBound) << (keyset ? "keyset" : "offset") << " listing looked up " << spent << " keys";
    }
  }
}

// Bytes the server has sent its clients since it started.
std::int64_t bytes_sent(RawRedis& raw) {
  auto r = raw.cmd({"INFO", "stats"});
  const std::string_view field = "total_net_output_bytes:";
  const auto at = r.text.find(field);
  return at == std::string::npos ? -1 : std::stoll(r.text.substr(at + field.size()));
}

TEST_F(RedisListingCost, AnArchivePageAfterAGoneCursorSendsAPageNotItsTime) {
  RedisStorage& store = this->store();
  // One purge ends them all: most share its time.
  constexpr int kJobs = 3000;
  auto stored = store.enqueue_batch(std::vector<NewJob>(kJobs, testing::request("bulk")));
  ASSERT_TRUE(stored) << stored.error().message();
  auto purged = store.purge_queue("bulk");
  ASSERT_TRUE(purged) << purged.error().message();
  RawRedis raw(server.url());
  ASSERT_TRUE(raw.ok()) << raw.error_text();
  const Keys keys("kestal:");
  const std::string all = keys.key({"archived", "all"});
  // Newest first: the highest score, the greatest id first among equals.
  auto order = raw.cmd({"ZREVRANGE", all, "0", "-1", "WITHSCORES"});
  ASSERT_EQ(order.elements.size(), std::size_t{2 * kJobs});
  // A cursor amid the biggest group of one time, whose job left the archive
  // since (a purge of old results, say).
  std::map<std::string, int> per_score;
  for (std::size_t i = 1; i < order.elements.size(); i += 2) ++per_score[order.elements[i].text];
  const auto biggest = std::max_element(per_score.begin(), per_score.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
  ASSERT_GE(biggest->second, kJobs / 2) << "the purge gave its jobs many times";
  std::size_t at = 0;
  for (int seen = 0; at < order.elements.size(); at += 2)
    if (order.elements[at + 1].text == biggest->first && ++seen == biggest->second / 2) break;
  const std::string gone = order.elements[at].text;
  ASSERT_EQ(raw.integer({"ZREM", all, gone}), 1);
  std::vector<std::string> want;
  for (std::size_t i = at + 2; i < order.elements.size() && want.size() < 10; i += 2)
    want.push_back(order.elements[i].text);

  const std::int64_t before = bytes_sent(raw);
  auto got = store.list_archived_after(10, KeysetCursor{std::stoll(biggest->first), gone}, std::nullopt);
  const std::int64_t sent = bytes_sent(raw) - before;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids_of(*got), want);
  // The page's documents and a few replies; the ids of the group alone
  // would be many times this.
  EXPECT_LT(sent, 40 * biggest->second / 4) << "the page sent " << sent << " bytes";
}

}  // namespace
}  // namespace kestal::storage::redis
