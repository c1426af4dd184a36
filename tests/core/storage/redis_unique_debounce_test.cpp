// Unique and debounced enqueue on Redis: when a unique key is held and when
// it is free again, two handles racing on one key, the debounce slide on a
// fixed clock with its cap and its pending limit, and the queue score at the
// end of time.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "../../../core/src/storage/redis/debounce.hpp"
#include "../../../core/src/storage/redis/lua_scripts.hpp"
#include "../../../core/src/storage/redis/pool.hpp"
#include "../../../core/src/storage/redis/script.hpp"
#include "job_store_fixtures.hpp"
#include "redis_attempts.hpp"

namespace kestal {
namespace {

using storage::redis::Keys;
using testing::request;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class RedisUniqueTest : public testing::JobStoreTest {
 protected:
  Keys keys() { return Keys(redis_space()->prefix()); }
  testing::RawRedis& raw() { return redis_space()->raw(); }
  NewJob keyed(std::string key, std::optional<std::string> ns = std::nullopt) {
    NewJob r = request("q", std::move(ns));
    r.unique_key = std::move(key);
    return r;
  }
  UniqueEnqueue must_enqueue(const NewJob& r) {
    auto got = storage().enqueue_unique(r);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : UniqueEnqueue{};
  }
};

TEST_P(RedisUniqueTest, KeyIsHeldExactlyWhileItsJobIsActive) {
  // Each case moves the holder somewhere, then enqueues on its key again.
  struct Case {
    const char* name;
    std::function<void(testing::RedisKeySpace&, const Job&)> move;
    bool held;
  };
  auto to_status = [](JobStatus s) {
    return [s](testing::RedisKeySpace& space, const Job& j) {
      testing::redis_update_job(space, j.id, [s](Job& doc) { doc.status = s; });
    };
  };
  auto archive_as = [](JobStatus s) {
    return [s](testing::RedisKeySpace& space, const Job& j) {
      const Keys k(space.prefix());
      auto text = space.raw().get(k.job(j.id));
      ASSERT_TRUE(text);
      Job doc = Job::deserialize(*text).value();
      doc.status = s;
      space.raw().cmd({"DEL", k.job(j.id)});
      space.raw().cmd({"SET", k.archived(j.id), doc.to_json()});
    };
  };
  const std::vector<Case> cases = {
      {"pending", [](auto&, const Job&) {}, true},
      {"running", to_status(JobStatus::Running), true},
      {"delayed pending", [](testing::RedisKeySpace& space, const Job& j) {
         testing::redis_update_job(space, j.id, [](Job& doc) { doc.scheduled_at = kMax; });
       }, true},
      {"complete but not yet archived", to_status(JobStatus::Complete), false},
      {"failed", to_status(JobStatus::Failed), false},
      {"dead", to_status(JobStatus::Dead), false},
      {"cancelled", to_status(JobStatus::Cancelled), false},
      {"archived complete", archive_as(JobStatus::Complete), false},
      {"archived cancelled", archive_as(JobStatus::Cancelled), false},
      {"document gone", [](testing::RedisKeySpace& space, const Job& j) {
         space.raw().cmd({"DEL", Keys(space.prefix()).job(j.id)});
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("k-") + c.name;
    auto first = must_enqueue(keyed(key));
    ASSERT_FALSE(first.existing);
    EXPECT_EQ(raw().get(keys().unique(std::nullopt, key)), first.job.id);
    c.move(*redis_space(), first.job);
    // Both paths that look at the key: with dependencies the lookup script
    // answers first, without them the store script alone.
    Job dep = must_insert(request("q"));
    for (bool with_dependency : {false, true}) {
      SCOPED_TRACE(with_dependency ? "with a dependency" : "without dependencies");
      NewJob again = keyed(key);
      if (with_dependency) again.depends_on = {dep.id};
      auto second = must_enqueue(again);
      if (c.held) {
        EXPECT_TRUE(second.existing);
        EXPECT_EQ(second.job.id, first.job.id);
        EXPECT_EQ(raw().get(keys().unique(std::nullopt, key)), first.job.id);
      } else {
        EXPECT_FALSE(second.existing);
        EXPECT_NE(second.job.id, first.job.id);
        EXPECT_EQ(raw().get(keys().unique(std::nullopt, key)), second.job.id);
        // The new holder is stored whole, with its indexes.
        EXPECT_EQ(must_get(second.job.id), second.job);
        EXPECT_TRUE(raw().score(keys().queue_pending("q"), second.job.id));
        EXPECT_EQ(raw().integer({"SISMEMBER", keys().status_set(JobStatus::Pending), second.job.id}), 1);
        // And it holds the key now: the stale holder is not used again.
        c.move(*redis_space(), second.job);
      }
    }
  }
}

TEST_P(RedisUniqueTest, KeysAreNamespaceSpecificAndPlainWithoutAKey) {
  auto none = must_enqueue(keyed("k"));
  auto alpha = must_enqueue(keyed("k", "alpha"));
  auto empty = must_enqueue(keyed("k", ""));
  EXPECT_FALSE(none.existing);
  EXPECT_FALSE(alpha.existing);
  EXPECT_FALSE(empty.existing);
  EXPECT_EQ(std::set<std::string>({none.job.id, alpha.job.id, empty.job.id}).size(), 3u);
  EXPECT_EQ(raw().get(keys().unique("alpha", "k")), alpha.job.id);
  EXPECT_EQ(raw().get(keys().unique("", "k")), empty.job.id);
  auto alpha_again = must_enqueue(keyed("k", "alpha"));
  EXPECT_TRUE(alpha_again.existing);
  EXPECT_EQ(alpha_again.job.id, alpha.job.id);

  auto plain = must_enqueue(request("q"));
  EXPECT_FALSE(plain.existing);
  EXPECT_EQ(must_get(plain.job.id), plain.job);
  EXPECT_TRUE(raw().score(keys().queue_pending("q"), plain.job.id));
}

TEST_P(RedisUniqueTest, RefusedDependencyWritesNothingButAHolderStillAnswers) {
  auto bad = storage().enqueue_unique([&] {
    NewJob r = keyed("k");
    r.depends_on = {"no-such-job"};
    return r;
  }());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_FALSE(raw().get(keys().unique(std::nullopt, "k")));
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 0);

  auto held = must_enqueue(keyed("k"));
  NewJob r = keyed("k");
  r.depends_on = {"no-such-job"};
  auto hit = storage().enqueue_unique(r);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_TRUE(hit->existing);
  EXPECT_EQ(hit->job.id, held.job.id);
}

TEST_P(RedisUniqueTest, StoredWithItsDependenciesBacklogAndDebounceIndexes) {
  Job dep = must_insert(request("q"));
  NewJob r = keyed("k");
  r.depends_on = {dep.id};
  r.debounce_key = "d";
  r.notes = R"({"topic":"t","subscription":"s"})";
  auto got = must_enqueue(r);
  ASSERT_FALSE(got.existing);
  const std::string& id = got.job.id;
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().depends_on(id)}), std::vector<std::string>{dep.id});
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().dependents(dep.id)}), std::vector<std::string>{id});
  EXPECT_EQ(raw().score(keys().debounce(std::nullopt, "d"), id), static_cast<double>(got.job.created_at));
  EXPECT_EQ(raw().score(keys().subscription_backlog("pending", "t", "s"), id),
            static_cast<double>(got.job.created_at));
  EXPECT_EQ(raw().score(keys().key({"jobs", "all"}), id), -static_cast<double>(got.job.created_at));
  EXPECT_EQ(raw().integer({"SISMEMBER", keys().by_task("task"), id}), 1);
  EXPECT_EQ(raw().integer({"SISMEMBER", keys().by_queue("q"), id}), 1);
}

TEST_P(RedisUniqueTest, DebounceIndexWithoutABacklog) {
  NewJob r = keyed("k", "n");
  r.debounce_key = "d";
  auto got = must_enqueue(r);
  ASSERT_FALSE(got.existing);
  EXPECT_EQ(raw().score(keys().debounce("n", "d"), got.job.id), static_cast<double>(got.job.created_at));
  EXPECT_EQ(raw().integer({"EXISTS", keys().subscription_backlog("pending", "t", "s")}), 0);
}

// The scripts read single fields of a document in place: texts that look
// like other fields, inside strings, must not be taken for them.
TEST_P(RedisUniqueTest, FieldsAreReadWhereTheirKeysAre) {
  NewJob r = keyed("k", R"(ns"status":"Complete\)");
  r.queue = R"(q","status":"Dead)";
  r.metadata = R"({"status":"Cancelled","namespace":null})";
  r.notes = R"({"retry_count":9})";
  auto first = must_enqueue(r);
  ASSERT_FALSE(first.existing);
  auto again = must_enqueue(r);
  EXPECT_TRUE(again.existing) << "held: the job is Pending whatever its texts say";
  EXPECT_EQ(again.job, first.job);

  NewJob d = r;
  d.unique_key.reset();
  d.debounce_key = "d";
  auto a = storage().enqueue_debounced(d, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_TRUE(a) << a.error().message();
  auto b = storage().enqueue_debounced(d, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->id, a->id) << "a Pending target is slid";
}

TEST_P(RedisUniqueTest, HandlesRacingOnOneKeyStoreOneJob) {
  constexpr int kThreads = 6;
  constexpr int kKeys = 25;
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < 2; ++i) {
    auto h = open_again();
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  const Job dep = must_insert(request("q"));
  std::vector<std::vector<UniqueEnqueue>> got(kThreads);
  std::vector<std::string> errors(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int k = 0; k < kKeys; ++k) {
        NewJob r = request("q");
        r.unique_key = "key-" + std::to_string(k);
        // Half the threads take the path with a dependency check in between.
        if (t % 2) r.depends_on = {dep.id};
        auto one = handles[t % 2]->enqueue_unique(r);
        if (!one) {
          errors[t] = one.error().message();
          return;
        }
        got[t].push_back(*one);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int k = 0; k < kKeys; ++k) {
    SCOPED_TRACE(k);
    std::set<std::string> ids;
    int stored = 0;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(errors[t], "");
      ids.insert(got[t][k].job.id);
      stored += got[t][k].existing ? 0 : 1;
    }
    EXPECT_EQ(ids.size(), 1u) << "every racer sees the one holder";
    EXPECT_EQ(stored, 1) << "exactly one racer stored it";
  }
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), kKeys + 1);
}

KESTAL_REDIS_BACKEND(RedisUniqueTest);

// The debounced enqueue at a chosen time, on a connection of its own.
class RedisDebounceTest : public RedisUniqueTest {
 protected:
  void SetUp() override {
    RedisUniqueTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto u = storage::redis::parse_redis_url(redis_space()->url());
    ASSERT_TRUE(u) << u.error().message();
    pool_ = std::make_unique<storage::redis::ConnectionPool>(*u, storage::redis::RedisOptions{});
  }
  void TearDown() override {
    pool_.reset();
    RedisUniqueTest::TearDown();
  }
  static NewJob debounced(std::string key = "d", Bytes payload = {1}) {
    NewJob r = request("q");
    r.debounce_key = std::move(key);
    r.payload = std::move(payload);
    return r;
  }
  Result<Job> at(std::int64_t now, const NewJob& r, const DebounceOptions& o) {
    auto c = pool_->acquire();
    if (!c) return std::unexpected(c.error());
    return storage::redis::enqueue_debounced_at(**c, keys(), r, o, now);
  }
  std::unique_ptr<storage::redis::ConnectionPool> pool_;
};

TEST_P(RedisDebounceTest, BurstSlidesOneJobUpToTheMaximumWait) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  struct Step {
    std::int64_t at, due;
  };
  const std::vector<Step> steps = {{0, 1000},    {800, 1800},  {1600, 2600}, {2400, 3400},
                                   {3200, 4200}, {4000, 5000}, {4800, 5000}, {9999, 5000}};
  std::string id;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    auto got = at(s.at, debounced(), opts);
    ASSERT_TRUE(got) << got.error().message();
    if (id.empty()) id = got->id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->created_at, 0);
    EXPECT_EQ(got->scheduled_at, s.due);
    EXPECT_EQ(must_get(id), *got) << "the answer is what is stored";
    EXPECT_EQ(raw().score(keys().queue_pending("q"), id),
              static_cast<double>(storage::redis::queue_score(s.due, 0)));
    EXPECT_EQ(raw().score(keys().debounce(std::nullopt, "d"), id), 0.0) << "a slide keeps the index score";
  }
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 1);
}

TEST_P(RedisDebounceTest, ThreeRequestsTenMillisecondsApart) {
  const DebounceOptions opts{std::nullopt, 100, 150, false};
  const std::int64_t t0 = 1'700'000'000'000;
  std::optional<Job> last;
  for (std::int64_t i = 0; i < 3; ++i) {
    auto got = at(t0 + 10 * i, debounced(), opts);
    ASSERT_TRUE(got) << got.error().message();
    if (last) {
      EXPECT_EQ(got->id, last->id);
    }
    last = *got;
  }
  EXPECT_EQ(last->scheduled_at, t0 + 120);
  auto capped = at(t0 + 100, debounced(), opts);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->scheduled_at, t0 + 150);
}

TEST_P(RedisDebounceTest, PayloadReplacedOnlyWhenAskedAndDelayIgnored) {
  NewJob first = debounced("d", {1});
  first.scheduled_at = 60000 + 5000;  // a delay the debounce path ignores
  auto a = at(5000, first, DebounceOptions{std::nullopt, 100, 1000, false});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->scheduled_at, 5100);
  auto kept = at(5050, debounced("d", {2}), DebounceOptions{std::nullopt, 100, 1000, false});
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->payload, Bytes{1});
  auto replaced = at(5060, debounced("d", {3}), DebounceOptions{std::nullopt, 100, 1000, true});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->payload, Bytes{3});
  EXPECT_EQ(must_get(a->id)->payload, Bytes{3});
}

TEST_P(RedisDebounceTest, ClaimedOrFinishedJobsAreNeverSlid) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  auto first = at(0, debounced(), opts);
  ASSERT_TRUE(first) << first.error().message();
  testing::redis_set_claim(*redis_space(), first->id, "worker", 1);
  auto second = at(10, debounced(), opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->id, first->id);
  EXPECT_EQ(must_get(first->id)->scheduled_at, 1000) << "the claimed job keeps its time";

  // The second leaves the index once it is no longer Pending; the first
  // stays while its claim does.
  testing::redis_update_job(*redis_space(), second->id, [](Job& j) { j.status = JobStatus::Running; });
  auto third = at(20, debounced(), opts);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_NE(third->id, second->id);
  EXPECT_FALSE(raw().score(keys().debounce(std::nullopt, "d"), second->id));
  EXPECT_TRUE(raw().score(keys().debounce(std::nullopt, "d"), first->id));
  // Another namespace has an index of its own.
  NewJob other = debounced();
  other.namespace_ = "n";
  auto elsewhere = at(30, other, opts);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_NE(elsewhere->id, third->id);
}

TEST_P(RedisDebounceTest, PendingCapCountsTheQueueAndYieldsToATarget) {
  auto refused = at(0, debounced("a"), DebounceOptions{0, 1000, 5000, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(refused.error().message(), "queue 'q' is full: 0 pending >= max_pending 0");
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 0) << "nothing written";

  // Pending jobs of every namespace and every path count.
  ASSERT_TRUE(storage().insert_job(request("q", "other")));
  auto one = at(0, debounced("a"), DebounceOptions{2, 1000, 5000, false});
  ASSERT_TRUE(one) << one.error().message();
  auto full = at(0, debounced("b"), DebounceOptions{2, 1000, 5000, false});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "queue 'q' is full: 2 pending >= max_pending 2");
  auto slid = at(5, debounced("a"), DebounceOptions{0, 1000, 5000, false});
  ASSERT_TRUE(slid) << slid.error().message();
  EXPECT_EQ(slid->id, one->id);
  auto other_queue = at(5, [] {
    NewJob r = debounced("b");
    r.queue = "elsewhere";
    return r;
  }(), DebounceOptions{1, 1000, 5000, false});
  ASSERT_TRUE(other_queue) << other_queue.error().message();
}

TEST_P(RedisDebounceTest, DeliveryJobJoinsItsBacklog) {
  NewJob r = debounced();
  r.notes = R"({"topic":"t","subscription":"s"})";
  auto got = at(77, r, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(raw().score(keys().subscription_backlog("pending", "t", "s"), got->id), 77.0);
  EXPECT_EQ(raw().score(keys().key({"jobs", "all"}), got->id), -77.0);
  EXPECT_EQ(raw().integer({"SISMEMBER", keys().by_task("task"), got->id}), 1);
  EXPECT_EQ(must_get(got->id), *got);
}

TEST_P(RedisDebounceTest, RefusedDependencyWritesNothing) {
  NewJob r = debounced();
  r.depends_on = {"no-such-job"};
  auto got = at(0, r, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(raw().integer({"EXISTS", keys().debounce(std::nullopt, "d")}), 0);
  Job dep = must_insert(request("q"));
  r.depends_on = {dep.id};
  auto ok = at(0, r, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->has_deps);
  EXPECT_EQ(raw().strings({"SMEMBERS", keys().depends_on(ok->id)}), std::vector<std::string>{dep.id});
}

TEST_P(RedisDebounceTest, EndOfTimeSaturatesTheDueTimeAndTheScore) {
  const DebounceOptions opts{std::nullopt, kMax, kMax, false};
  auto first = at(kMax - 5, debounced(), opts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->scheduled_at, kMax);
  auto again = at(kMax - 1, debounced(), opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->scheduled_at, kMax);
  // The score stays at the top of the range instead of wrapping below zero,
  // where the job would be taken first.
  auto score = raw().score(keys().queue_pending("q"), first->id);
  ASSERT_TRUE(score);
  EXPECT_EQ(*score, static_cast<double>(kMax));
  auto now = storage().insert_job(request("q"));
  ASSERT_TRUE(now);
  EXPECT_LT(*raw().score(keys().queue_pending("q"), now->id), *score);
}

TEST_P(RedisDebounceTest, SlideWritesOnlyTheDocumentItRead) {
  // The slide script alone: a document changed since it was read (a claim
  // moved it, a cancellation was asked), or a claim taken, refuses the slide.
  auto job = at(0, debounced(), DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_TRUE(job) << job.error().message();
  const std::string as_read = *raw().get(keys().job(job->id));
  testing::redis_update_job(*redis_space(), job->id, [](Job& j) { j.cancel_requested = true; });
  const std::string changed = *raw().get(keys().job(job->id));
  const storage::redis::Script slide(storage::redis::lua::debounce_slide);
  auto run = [&](const std::string& read) {
    return raw().cmd({"EVAL", std::string(slide.text()), "3", keys().job(job->id), keys().queue_pending("q"),
                      keys().key({"exec_claim", job->id}), job->id, read, "{\"slid\":true}", "1"});
  };
  EXPECT_EQ(run(as_read).integer, 0);
  EXPECT_EQ(raw().get(keys().job(job->id)), changed) << "the concurrent change survives";
  testing::redis_set_claim(*redis_space(), job->id, "w", 1);
  EXPECT_EQ(run(changed).integer, 0);
  testing::redis_drop_claim(*redis_space(), job->id);
  EXPECT_EQ(run(changed).integer, 1);
  EXPECT_EQ(raw().get(keys().job(job->id)), "{\"slid\":true}");
}

TEST_P(RedisDebounceTest, OptionsAreCheckedBeforeRedis) {
  NewJob no_key = request("q");
  auto r = storage().enqueue_debounced(no_key, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: enqueue_debounced requires a non-empty debounce_key");
  auto w = storage().enqueue_debounced(debounced(), DebounceOptions{std::nullopt, 2000, 1000, false});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), CoreError::Kind::Config);
}

KESTAL_REDIS_BACKEND(RedisDebounceTest);

}  // namespace
}  // namespace kestal
