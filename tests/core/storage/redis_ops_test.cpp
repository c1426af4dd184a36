// The Redis operational stores and listings where Redis has rules of its own:
// keyset pages whose cursor member has gone, the lock and bucket scripts at
// their boundaries, the worker registry under the reaper, periodic runs
// claimed across handles, names that must not land on index keys, and
// listings larger than one document page.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "../../../core/src/storage/redis/lua_scripts.hpp"
#include "../../../core/src/storage/redis/pool.hpp"
#include "../../../core/src/storage/redis/script.hpp"
#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"

namespace kestal::storage::redis {
namespace {

using testing::RawRedis;
using testing::RedisKeySpace;

class RedisOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTAL_REQUIRE_REDIS(space_);
    auto u = parse_redis_url(space_.url());
    ASSERT_TRUE(u) << u.error().message();
    pool_ = std::make_unique<ConnectionPool>(*u, RedisOptions{});
    auto c = pool_->acquire();
    ASSERT_TRUE(c) << c.error().message();
    conn_.emplace(std::move(*c));
    auto s = open_redis(space_.url(), {}, space_.prefix());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    conn_.reset();
    pool_.reset();
  }
  Connection& conn() { return **conn_; }
  Storage& store() { return *store_; }
  RawRedis& raw() { return space_.raw(); }
  std::string key(std::string_view k) const { return space_.prefix() + std::string(k); }
  std::int64_t run_script(std::string_view text, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args) {
    const Script script(text);
    auto r = eval(conn(), script, keys, args);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return -1;
    EXPECT_EQ((*r)->type, REDIS_REPLY_INTEGER);
    return (*r)->integer;
  }

  RedisKeySpace space_;
  std::unique_ptr<ConnectionPool> pool_;
  std::optional<ConnectionPool::Lease> conn_;
  std::shared_ptr<Storage> store_;
};

TEST_F(RedisOpsTest, KeysetPagesContinueWhereAGoneCursorMemberStood) {
  const std::string set = key("page");
  raw().cmd({"ZADD", set, "500", "a", "500", "b", "500", "d", "500", "e", "400", "x", "300", "y"});
  struct Case {
    const char* name;
    std::optional<KeysetCursor> after;
    std::uint64_t limit;
    std::vector<std::string> page;
  };
  const std::vector<Case> cases = {
      {"no cursor: the top, equal scores by member descending", std::nullopt, 3, {"e", "d", "b"}},
      {"limit 0", std::nullopt, 0, {}},
      {"a present member: what follows its rank", KeysetCursor{500, "d"}, 3, {"b", "a", "x"}},
      {"a present member: its own score is used, not the cursor's", KeysetCursor{1, "d"}, 1, {"b"}},
      {"a gone member: its score's members below it, then lower scores", KeysetCursor{500, "c"}, 4,
       {"b", "a", "x", "y"}},
      {"a gone member: the same score alone fills the page", KeysetCursor{500, "c"}, 1, {"b"}},
      {"a gone member above all of its score", KeysetCursor{500, "f"}, 5, {"e", "d", "b", "a", "x"}},
      {"a gone member below all of its score", KeysetCursor{500, "0"}, 5, {"x", "y"}},
      {"a gone member at a score nobody has", KeysetCursor{450, "q"}, 5, {"x", "y"}},
      {"past the end", KeysetCursor{300, "y"}, 5, {}},
      {"the largest limit, no cursor", std::nullopt, UINT64_MAX, {"e", "d", "b", "a", "x", "y"}},
      {"the largest limit after a present member", KeysetCursor{500, "b"}, UINT64_MAX, {"a", "x", "y"}},
      {"the largest limit after a gone member", KeysetCursor{500, "c"}, UINT64_MAX, {"b", "a", "x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RedisStorage::keyset_page(conn(), set, c.after, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.page);
  }
}

TEST_F(RedisOpsTest, LockScriptsAtTheirTimeBoundaries) {
  const std::string lock = key("lock:l");
  const std::string index = key("locks:expiry");
  // The scripts take "now" as an argument; the times lie in the future so
  // that the key's own expiry (PEXPIREAT) leaves it in place meanwhile.
  const std::int64_t t = now_ms() + 600'000;
  const std::string until = std::to_string(t + 600'000);
  // Held by "a" until t.
  raw().cmd({"HSET", lock, "lock_name", "l", "owner_id", "a", "acquired_at", "0", "expires_at", std::to_string(t)});
  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t acquired;
  };
  // A lock is live while expires_at > now: one ms before it refuses
  // everybody, at expires_at it is free.
  for (const auto& c : std::vector<Case>{{"one ms before expiry", t - 1, 0}, {"at expiry", t, 1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(lua::lock_acquire, {lock, "l", index},
                         {"b", std::to_string(c.now), until, std::to_string(c.now)}),
              c.acquired);
  }
  EXPECT_EQ(raw().cmd({"HGET", lock, "owner_id"}).text, "b");
  EXPECT_EQ(raw().cmd({"ZSCORE", index, "l"}).text, until);
  // The reap removes it at expires_at, not a millisecond before, and its
  // name leaves the index with it.
  EXPECT_EQ(run_script(lua::lock_expire, {lock, index}, {std::to_string(t + 600'000 - 1), "l"}), 0);
  EXPECT_EQ(raw().integer({"EXISTS", lock}), 1);
  EXPECT_EQ(raw().cmd({"ZSCORE", index, "l"}).text, until);
  EXPECT_EQ(run_script(lua::lock_expire, {lock, index}, {until, "l"}), 1);
  EXPECT_EQ(raw().integer({"EXISTS", lock}), 0);
  EXPECT_EQ(raw().integer({"ZCARD", index}), 0);

  // Through the store: the holder cannot take its own live lock, extending a
  // vanished one fails, and a hash without acquired_at reports 0.
  auto first = store().acquire_lock("m", "a", 60'000);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  auto again = store().acquire_lock("m", "a", 60'000);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
  EXPECT_GT(raw().integer({"PTTL", key("lock:m")}), 0) << "the hash expires with the lock";
  auto gone = store().extend_lock("nothing", "a", 1000);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  raw().cmd({"HSET", key("lock:bare"), "owner_id", "o", "expires_at", "5"});
  auto info = store().get_lock_info("bare");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ(**info, (LockInfo{"bare", "o", 0, 5}));
  auto none = store().get_lock_info("nothing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // A ttl that would overflow saturates instead of wrapping into the past.
  auto far = store().acquire_lock("far", "a", INT64_MAX);
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_TRUE(*far);
  auto far_info = store().get_lock_info("far");
  ASSERT_TRUE(far_info && far_info->has_value());
  EXPECT_EQ((*far_info)->expires_at, INT64_MAX);
}

TEST_F(RedisOpsTest, TheReapFollowsTheIndexOfLockExpiries) {
  // The reap reads the expired names from the index instead of walking the
  // key space; every write of a lock keeps the index in step with the hash.
  const std::string index = key("locks:expiry");
  const std::int64_t now = now_ms();
  for (const auto& [name, ttl] : std::vector<std::pair<const char*, std::int64_t>>{
           {"soon", 60'000}, {"extended", 60'000}, {"later", 600'000}, {"released", 60'000}}) {
    auto got = store().acquire_lock(name, "o", ttl);
    ASSERT_TRUE(got && *got) << name;
  }
  auto extended = store().extend_lock("extended", "o", 900'000);
  ASSERT_TRUE(extended && *extended);
  auto released = store().release_lock("released", "o");
  ASSERT_TRUE(released && *released);
  EXPECT_EQ(raw().integer({"ZCARD", index}), 3);
  // A name whose hash the server already expired, and one whose hash was
  // extended behind the index's back.
  raw().cmd({"ZADD", index, "5", "gone"});
  raw().cmd({"HSET", key("lock:stale"), "lock_name", "stale", "owner_id", "o", "expires_at",
             std::to_string(now + 900'000)});
  raw().cmd({"ZADD", index, "5", "stale"});

  auto reaped = store().reap_expired_locks(now + 120'000);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 1u);
  EXPECT_EQ(raw().integer({"EXISTS", key("lock:soon")}), 0);
  for (const char* live : {"lock:extended", "lock:later", "lock:stale"}) {
    SCOPED_TRACE(live);
    EXPECT_EQ(raw().integer({"EXISTS", key(live)}), 1);
  }
  struct Entry {
    const char* name;
    std::string score;
  };
  for (const auto& e : std::vector<Entry>{{"soon", ""},
                                          {"gone", ""},
                                          {"released", ""},
                                          {"stale", std::to_string(now + 900'000)}}) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(raw().cmd({"ZSCORE", index, e.name}).text, e.score);
  }
  EXPECT_EQ(raw().integer({"ZCARD", index}), 3);
  // Nothing more is due at the same time.
  reaped = store().reap_expired_locks(now + 120'000);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 0u);
}

TEST_F(RedisOpsTest, PipelinedScriptCallsSurviveAForgottenScript) {
  // The reap sends one script call per lock in a pipeline; after the server
  // forgot its scripts every call is still made, through a reload.
  for (const char* name : {"x", "y", "z"}) {
    raw().cmd({"HSET", key(std::string("lock:") + name), "owner_id", "o", "expires_at", "5"});
    raw().cmd({"ZADD", key("locks:expiry"), "5", name});
  }
  raw().cmd({"HSET", key("lock:live"), "owner_id", "o", "expires_at", "50"});
  raw().cmd({"ZADD", key("locks:expiry"), "50", "live"});
  raw().cmd({"SCRIPT", "FLUSH"});
  auto reaped = store().reap_expired_locks(10);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 3u);
  EXPECT_EQ(raw().integer({"EXISTS", key("lock:live")}), 1);
}

TEST_F(RedisOpsTest, HeartbeatsAndTheReaperNeverLoseALiveWorker) {
  WorkerRegistration reg;
  reg.worker_id = "w";
  reg.queues = "default";
  ASSERT_TRUE(store().register_worker(reg));
  // Something took the id out of the registry set while the hash stayed: the
  // next heartbeat puts it back, so the worker is listed and seen as live.
  raw().cmd({"SREM", key("workers:all"), "w"});
  ASSERT_TRUE(store().worker_heartbeat("w", std::nullopt));
  EXPECT_EQ(raw().strings({"SMEMBERS", key("workers:all")}), std::vector<std::string>{"w"});
  auto live = store().list_live_workers(now_ms() - 30'000);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_EQ(*live, std::vector<std::string>{"w"});

  // The reaper's script reads the heartbeat again: a worker that beat after
  // the reaper chose it (its beat at the cut-off or later) is kept.
  const std::string beat = raw().cmd({"HGET", key("worker:w"), "last_heartbeat"}).text;
  const std::int64_t at = std::stoll(beat);
  struct Case {
    const char* name;
    std::int64_t cutoff;
    std::int64_t removed;
  };
  for (const auto& c : std::vector<Case>{{"beat at the cut-off", at, 0}, {"beat before the cut-off", at + 1, 1}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_script(lua::worker_reap, {key("worker:w"), key("workers:all")}, {std::to_string(c.cutoff), "w"}),
              c.removed);
  }
  EXPECT_EQ(raw().integer({"EXISTS", key("worker:w")}), 0);
  EXPECT_EQ(raw().integer({"SISMEMBER", key("workers:all"), "w"}), 0);

  // Once reaped, neither a heartbeat nor a status change writes a half
  // record: the worker must register again.
  auto late = store().worker_heartbeat("w", "ok");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::Worker);
  ASSERT_TRUE(store().set_worker_status("w", true));
  EXPECT_EQ(raw().integer({"EXISTS", key("worker:w")}), 0);
  EXPECT_EQ(raw().integer({"SCARD", key("workers:all")}), 0);

  // A registration without optional fields reads them back as absent.
  WorkerRegistration zero;
  zero.worker_id = "z";
  zero.queues = "";
  zero.pid = 0;
  ASSERT_TRUE(store().register_worker(zero));
  auto listed = store().list_workers();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const auto& w = listed->front();
  EXPECT_EQ(w.queues, "");
  EXPECT_EQ(w.status, "active");
  EXPECT_EQ(w.pid, std::nullopt);
  EXPECT_EQ(w.hostname, std::nullopt);
  EXPECT_EQ(w.tags, std::nullopt);
  EXPECT_EQ(w.started_at, w.last_heartbeat);
}

TEST_F(RedisOpsTest, TheTokenBucketNeverRefillsFromAnEarlierClock) {
  const std::string bucket = key("rate_limit:b");
  auto take = [&](std::int64_t now) {
    return run_script(lua::rate_limit_bucket, {bucket}, {std::to_string(now), "1", "2", "b"});
  };
  auto stored = [&](const std::string& field) {
    auto doc = raw().get(bucket);
    if (!doc) return -1.0;
    const std::string tag = "\"" + field + "\":";
    auto at = doc->find(tag);
    return at == std::string::npos ? -1.0 : std::strtod(doc->c_str() + at + tag.size(), nullptr);
  };
  // Capacity 1, two tokens a second. Two schedulers whose clocks are 500 ms
  // apart take turns: the slow clock must neither refill nor move the bucket
  // back, or every turn would mint the 500 ms again.
  struct Step {
    const char* name;
    std::int64_t now;
    std::int64_t taken;
    double last_refill;
  };
  const std::vector<Step> steps = {
      {"a new bucket is full", 10'000, 1, 10'000},
      {"a clock behind adds nothing", 9'500, 0, 10'000},
      {"100 ms later: 0.2 of a token", 10'100, 0, 10'100},
      {"the clock behind again", 9'600, 0, 10'100},
      {"500 ms after the first take: one token", 10'500, 1, 10'500},
      {"and the clock behind gets none", 10'000, 0, 10'500},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(take(s.now), s.taken);
    EXPECT_DOUBLE_EQ(stored("last_refill"), s.last_refill);
  }
  EXPECT_NEAR(stored("tokens"), 0.0, 1e-9);
  EXPECT_DOUBLE_EQ(stored("max_tokens"), 1.0);
}

TEST_F(RedisOpsTest, APeriodicRunIsClaimedOnceAcrossHandles) {
  PeriodicEntry e;
  e.name = "p";
  e.task_name = "t";
  e.cron_expr = "* * * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = 1000;
  ASSERT_TRUE(store().register_periodic(e));
  constexpr int kSchedulers = 6;
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < kSchedulers; ++i) {
    auto s = open_redis(space_.url(), {}, space_.prefix());
    ASSERT_TRUE(s) << s.error().message();
    handles.push_back(std::move(*s));
  }
  std::atomic<int> won{0}, failed{0};
  std::vector<std::thread> threads;
  for (auto& h : handles)
    threads.emplace_back([&, h] {
      auto got = h->claim_periodic_run("p", 1000, 1000, 61'000);
      if (!got) ++failed;
      else if (*got) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(raw().score(key("periodic:due"), "p"), 61'000.0);

  // A pause is not undone by a move that read the schedule before it.
  ASSERT_TRUE(store().set_periodic_enabled("p", false));
  ASSERT_TRUE(store().update_periodic_schedule("p", 61'000, 121'000));
  auto listed = store().list_periodic();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().enabled);
  EXPECT_EQ(listed->front().next_run, 121'000);
  EXPECT_EQ(raw().score(key("periodic:due"), "p"), std::nullopt);
}

TEST_F(RedisOpsTest, NamesNeverLandOnIndexKeys) {
  // A schedule called "due" and a breaker of a task called "all" sit beside
  // the due set and the breaker set without touching them.
  PeriodicEntry due;
  due.name = "due";
  due.task_name = "t";
  due.cron_expr = "* * * * *";
  due.queue = "default";
  due.enabled = true;
  due.next_run = 5;
  PeriodicEntry other = due;
  other.name = "other";
  for (const auto& p : {due, other}) ASSERT_TRUE(store().register_periodic(p));
  auto listed = store().list_periodic();
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& p : *listed) names.push_back(p.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"due", "other"}));
  auto ready = store().due_periodic_tasks(5);
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_EQ(ready->entries.size(), 2u);

  for (const char* task : {"all", "x"}) {
    CircuitBreakerState s;
    s.task_name = task;
    s.failure_count = 3;
    ASSERT_TRUE(store().save_circuit_breaker(s));
  }
  auto breakers = store().list_circuit_breakers();
  ASSERT_TRUE(breakers) << breakers.error().message();
  EXPECT_EQ(breakers->size(), 2u);
  auto all = store().get_circuit_breaker("all");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(all->has_value());
  EXPECT_EQ((*all)->failure_count, 3);
}

TEST_F(RedisOpsTest, ListingsSpanMoreThanOneDocumentPage) {
  // More jobs than one MGET reads: every job is listed once, in order.
  constexpr int kJobs = 1234;
  std::vector<NewJob> batch;
  for (int i = 0; i < kJobs; ++i) {
    NewJob r;
    r.queue = i % 2 ? "odd" : "even";
    r.task_name = "t";
    r.namespace_ = i % 3 ? std::optional<std::string>("n") : std::nullopt;
    batch.push_back(std::move(r));
  }
  auto stored = store().enqueue_batch(batch);
  ASSERT_TRUE(stored) << stored.error().message();
  auto listed = store().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10'000, 0, std::nullopt);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kJobs));
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](const Job& a, const Job& b) { return a.created_at > b.created_at; }));
  std::vector<std::string> ids;
  for (const auto& j : *listed) ids.push_back(j.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());

  std::size_t in_n = 0;
  for (int i = 0; i < kJobs; ++i) in_n += i % 3 ? 1 : 0;
  auto counts = store().stats("n");
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->pending, static_cast<std::int64_t>(in_n));
  auto queues = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(queues) << queues.error().message();
  EXPECT_EQ(queues->at("odd").pending + queues->at("even").pending, kJobs);

  // Keyset pages of 500 walk the whole set without a gap or a repeat.
  std::vector<std::string> walked;
  std::optional<KeysetCursor> cursor;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = store().list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 500, cursor, std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    if (page->empty()) break;
    for (const auto& j : *page) walked.push_back(j.id);
    cursor = KeysetCursor{page->back().created_at, page->back().id};
  }
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, ids);
}

TEST_F(RedisOpsTest, RegistryIdsWithoutAHash) {
  // With nobody registered both reads answer empty.
  auto none = store().reap_dead_workers();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  // An id whose hash disappeared is not listed, stays in the set for the
  // reaper, and the reaper removes and reports it.
  raw().cmd({"SADD", key("workers:all"), "ghost"});
  auto listed = store().list_workers();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(raw().integer({"SISMEMBER", key("workers:all"), "ghost"}), 1);
  auto live = store().list_live_workers(0);
  ASSERT_TRUE(live) << live.error().message();
  EXPECT_TRUE(live->empty());
  auto reaped = store().reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, std::vector<std::string>{"ghost"});
  EXPECT_EQ(raw().integer({"SCARD", key("workers:all")}), 0);
}

TEST_F(RedisOpsTest, OneCompareAndSetWinsAmongHandles) {
  ASSERT_TRUE(store().set_setting("k", "v0"));
  constexpr int kWriters = 8;
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < kWriters; ++i) {
    auto s = open_redis(space_.url(), {}, space_.prefix());
    ASSERT_TRUE(s) << s.error().message();
    handles.push_back(std::move(*s));
  }
  std::vector<int> won(kWriters, 0);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      auto got = handles[i]->set_setting_if("k", std::string("v0"), "w" + std::to_string(i));
      if (!got) ++failed;
      else won[i] = *got ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(std::count(won.begin(), won.end(), 1), 1);
  const int winner = static_cast<int>(std::find(won.begin(), won.end(), 1) - won.begin());
  auto stored = store().get_setting("k");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, "w" + std::to_string(winner));
}

TEST_F(RedisOpsTest, QueueNamesWithColonsAreCountedWhole) {
  for (const char* q : {"a:b", "a"}) {
    NewJob r;
    r.queue = q;
    r.task_name = "t";
    auto j = store().insert_job(r);
    ASSERT_TRUE(j) << j.error().message();
  }
  auto queues = store().stats_all_queues(std::nullopt);
  ASSERT_TRUE(queues) << queues.error().message();
  ASSERT_EQ(queues->size(), 2u);
  EXPECT_EQ(queues->at("a:b").pending, 1);
  EXPECT_EQ(queues->at("a").pending, 1);
  auto pending = store().count_pending_by_queue("a:b");
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_EQ(*pending, 1u);
}

TEST_F(RedisOpsTest, KeyWalksStayInsideAPrefixWithGlobCharacters) {
  // One handle's prefix holds '*'; another handle's prefix is one that the
  // '*' would match. Walks of the key space by the first touch nothing of
  // the second.
  auto globbed = open_redis(space_.url(), {}, space_.prefix() + "g*:");
  auto neighbour = open_redis(space_.url(), {}, space_.prefix() + "gx:");
  ASSERT_TRUE(globbed) << globbed.error().message();
  ASSERT_TRUE(neighbour) << neighbour.error().message();
  raw().cmd({"HSET", key("gx:lock:old"), "owner_id", "o", "expires_at", "5"});
  NewJob r;
  r.queue = "theirs";
  r.task_name = "t";
  ASSERT_TRUE((*neighbour)->insert_job(r));
  PeriodicEntry p;
  p.name = "theirs";
  p.task_name = "t";
  p.cron_expr = "* * * * *";
  p.queue = "default";
  ASSERT_TRUE((*neighbour)->register_periodic(p));

  auto reaped = (*globbed)->reap_expired_locks(10);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 0u);
  EXPECT_EQ(raw().integer({"EXISTS", key("gx:lock:old")}), 1);
  auto queues = (*globbed)->stats_all_queues(std::nullopt);
  ASSERT_TRUE(queues) << queues.error().message();
  EXPECT_TRUE(queues->empty());
  auto schedules = (*globbed)->list_periodic();
  ASSERT_TRUE(schedules) << schedules.error().message();
  EXPECT_TRUE(schedules->empty());
  // The neighbour still sees its own.
  auto theirs = (*neighbour)->list_periodic();
  ASSERT_TRUE(theirs) << theirs.error().message();
  EXPECT_EQ(theirs->size(), 1u);
}

}  // namespace
}  // namespace kestal::storage::redis
