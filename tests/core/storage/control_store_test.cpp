// Operational state through the Storage seam on every backend: token buckets,
// paused queues and settings, locks, the worker registry, periodic schedules
// and circuit breakers shared between handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestal/common/clock.hpp"
#include "kestal/rules/breaker.hpp"
#include "operational_fixtures.hpp"

namespace kestal {
namespace {

using testing::OperationalTest;

class ControlStoreTest : public OperationalTest {
 protected:
  bool take(const std::string& key, double capacity, double rate) {
    auto got = storage().acquire_rate_token(key, capacity, rate);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
  // The stored bucket: tokens, last_refill and max_tokens.
  struct Bucket {
    double tokens = -1;
    std::int64_t last_refill = -1;
    double max_tokens = -1;
  };
  Bucket bucket(const std::string& key) {
    Bucket b;
    if (auto* space = redis_space()) {
      auto doc = space->raw().get(space->prefix() + "rate_limit:" + key);
      if (!doc) return b;
      b.tokens = json_number(*doc, "tokens");
      b.last_refill = static_cast<std::int64_t>(json_number(*doc, "last_refill"));
      b.max_tokens = json_number(*doc, "max_tokens");
      return b;
    }
    auto c = raw_conn();
    if (!c) return b;
    auto rows = c->query(sql::Statement{
        "SELECT tokens, last_refill, max_tokens FROM rate_limits WHERE key = '" + key + "'", {}, false});
    if (!rows || rows->empty()) return b;
    b.tokens = (*rows)[0].f64(0).value_or(-1);
    b.last_refill = (*rows)[0].i64(1).value_or(-1);
    b.max_tokens = (*rows)[0].f64(2).value_or(-1);
    return b;
  }
  // Rewinds or advances a bucket; its capacity and rate stay as stored.
  void set_bucket(const std::string& key, double tokens, std::int64_t last_refill) {
    if (auto* space = redis_space()) {
      const Bucket b = bucket(key);
      auto r = space->raw().cmd(
          {"SET", space->prefix() + "rate_limit:" + key,
           fmt::format(R"({{"key":"{}","tokens":{},"max_tokens":{},"refill_rate":0,"last_refill":{}}})", key, tokens,
                       b.max_tokens, last_refill)});
      ASSERT_FALSE(r.error()) << r.text;
      return;
    }
    exec(fmt::format("UPDATE rate_limits SET tokens = {}, last_refill = {} WHERE key = '{}'", tokens, last_refill,
                     key));
  }
  // Writes a lock row or hash as given (no key expiry on Redis).
  void put_lock(const std::string& name, const std::string& owner, std::int64_t acquired_at,
                std::int64_t expires_at) {
    if (auto* space = redis_space()) {
      auto r = space->raw().cmd({"HSET", space->prefix() + "lock:" + name, "lock_name", name, "owner_id", owner,
                                 "acquired_at", std::to_string(acquired_at), "expires_at",
                                 std::to_string(expires_at)});
      ASSERT_FALSE(r.error()) << r.text;
      // The reap finds a lock through the index of the lock names by expiry.
      r = space->raw().cmd({"ZADD", space->prefix() + "locks:expiry", std::to_string(expires_at), name});
      ASSERT_FALSE(r.error()) << r.text;
      return;
    }
    exec(fmt::format("DELETE FROM distributed_locks WHERE lock_name = '{}'; "
                     "INSERT INTO distributed_locks (lock_name, owner_id, acquired_at, expires_at) "
                     "VALUES ('{}', '{}', {}, {})",
                     name, name, owner, acquired_at, expires_at));
  }
  // Sets one of a worker's times (last_heartbeat, started_at) as stored.
  void set_worker_time(const std::string& worker_id, const std::string& field, std::int64_t at) {
    if (auto* space = redis_space()) {
      auto r = space->raw().cmd({"HSET", space->prefix() + "worker:" + worker_id, field, std::to_string(at)});
      ASSERT_FALSE(r.error()) << r.text;
      return;
    }
    exec(fmt::format("UPDATE workers SET {} = {} WHERE worker_id = '{}'", field, at, worker_id));
  }
  void set_heartbeat(const std::string& worker_id, std::int64_t at) { set_worker_time(worker_id, "last_heartbeat", at); }
  static double json_number(const std::string& doc, const std::string& name) {
    const std::string tag = "\"" + name + "\":";
    auto at = doc.find(tag);
    if (at == std::string::npos) return -1;
    return std::strtod(doc.c_str() + at + tag.size(), nullptr);
  }
  // An enabled schedule of `name`, due at 1000.
  static PeriodicEntry schedule(const std::string& name) {
    PeriodicEntry e;
    e.name = name;
    e.task_name = "task";
    e.cron_expr = "0 0 * * *";
    e.queue = "default";
    e.enabled = true;
    e.next_run = 1000;
    return e;
  }
  WorkerRegistration worker(const std::string& id) {
    WorkerRegistration r;
    r.worker_id = id;
    r.queues = "default";
    r.threads = 2;
    r.resource_health = "ok";
    return r;
  }
};

TEST_P(ControlStoreTest, TokenBucketsWithAClockThatMovedBack) {
  // No refill (rate 0): the bucket starts full and empties one token a take.
  EXPECT_TRUE(take("flat", 2, 0));
  EXPECT_TRUE(take("flat", 2, 0));
  EXPECT_FALSE(take("flat", 2, 0));
  EXPECT_DOUBLE_EQ(bucket("flat").tokens, 0.0);
  // Below one token nothing is taken, and the refused take is still stored.
  EXPECT_FALSE(take("half", 0.5, 0));
  EXPECT_DOUBLE_EQ(bucket("half").tokens, 0.5);

  // A bucket last refilled an hour ahead of this clock: a clock that moved
  // back refills nothing, however fast the rate, and does not rewind the bucket.
  const std::int64_t ahead = now_ms() + 3'600'000;
  EXPECT_TRUE(take("back", 5, 0));  // creates it full, takes one
  set_bucket("back", 0.5, ahead);
  EXPECT_FALSE(take("back", 5, 1e9));
  EXPECT_DOUBLE_EQ(bucket("back").tokens, 0.5);
  EXPECT_EQ(bucket("back").last_refill, ahead);

  // A different capacity changes the cap, never the stored one.
  set_bucket("back", 0.5, 0);
  EXPECT_TRUE(take("back", 10, 1000));
  EXPECT_DOUBLE_EQ(bucket("back").tokens, 9.0);
  EXPECT_DOUBLE_EQ(bucket("back").max_tokens, 5.0);
}

TEST_P(ControlStoreTest, PausedQueuesAndSettings) {
  ASSERT_TRUE(storage().pause_queue("q"));
  ASSERT_TRUE(storage().pause_queue("q"));
  auto paused = storage().list_paused_queues();
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_EQ(*paused, std::vector<std::string>{"q"});
  ASSERT_TRUE(storage().resume_queue("q"));
  ASSERT_TRUE(storage().resume_queue("never-paused"));
  paused = storage().list_paused_queues();
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_TRUE(paused->empty());

  struct Step {
    const char* what;
    std::optional<std::string> expected;
    std::string value;
    bool written;
    std::optional<std::string> stored;
  };
  const std::vector<Step> steps = {
      {"expected value on a missing key", "x", "a", false, std::nullopt},
      {"unset required, key missing", std::nullopt, "a", true, "a"},
      {"unset required, key present", std::nullopt, "b", false, "a"},
      {"expected value differs", "z", "b", false, "a"},
      {"expected value matches", "a", "b", true, "b"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto w = storage().set_setting_if("k", s.expected, s.value);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(*w, s.written);
    auto got = storage().get_setting("k");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, s.stored);
  }
  ASSERT_TRUE(storage().set_setting("other", "1"));
  auto all = storage().list_settings();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2u);
  auto deleted = storage().delete_setting("k");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
  deleted = storage().delete_setting("k");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_FALSE(*deleted);
}

TEST_P(ControlStoreTest, LockOwnershipAndExpiryBoundaries) {
  auto a = storage().acquire_lock("l", "a", 60'000);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(*a);
  struct Step {
    const char* what;
    Result<bool> got;
    bool expected;
  };
  {
    const std::vector<Step> steps = {
        {"the holder cannot acquire again", storage().acquire_lock("l", "a", 60'000), false},
        {"another owner waits", storage().acquire_lock("l", "b", 60'000), false},
        {"another owner cannot extend", storage().extend_lock("l", "b", 60'000), false},
        {"another owner cannot release", storage().release_lock("l", "b"), false},
        {"the holder extends", storage().extend_lock("l", "a", 60'000), true},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      ASSERT_TRUE(s.got) << s.got.error().message();
      EXPECT_EQ(*s.got, s.expected);
    }
  }
  // Expired, not reaped: still reported, and any owner takes it over.
  put_lock("l", "a", 0, 1000);
  auto info = storage().get_lock_info("l");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->owner_id, "a");
  EXPECT_EQ((*info)->expires_at, 1000);
  {
    const std::vector<Step> steps = {
        {"an expired lock is taken over", storage().acquire_lock("l", "b", 60'000), true},
        {"the old owner cannot extend it", storage().extend_lock("l", "a", 60'000), false},
        {"nor release it", storage().release_lock("l", "a"), false},
        {"the new owner releases", storage().release_lock("l", "b"), true},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(s.what);
      ASSERT_TRUE(s.got) << s.got.error().message();
      EXPECT_EQ(*s.got, s.expected);
    }
  }
  // The reap takes rows expiring at or before the given time.
  put_lock("at", "o", 0, 5000);
  put_lock("after", "o", 0, 5001);
  auto reaped = storage().reap_expired_locks(5000);
  ASSERT_TRUE(reaped) << reaped.error().message();
  EXPECT_EQ(*reaped, 1u);
  auto after = storage().get_lock_info("after");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_TRUE(after->has_value());
}

TEST_P(ControlStoreTest, WorkerLivenessAndTheReaper) {
  for (const char* id : {"fresh", "edge", "stale", "dead"}) ASSERT_TRUE(storage().register_worker(worker(id)));
  const std::int64_t now = now_ms();
  // Heartbeats as seen from `now`; the reaper reads its own clock a moment
  // later, so the kept ones stay a second clear of its 30 s window.
  set_heartbeat("edge", now - 29'000);
  set_heartbeat("stale", now - 31'000);
  set_heartbeat("dead", now - 3'600'000);

  // The live listing takes its cut-off as given: a heartbeat at it is live.
  auto live = storage().list_live_workers(now - 29'000);
  ASSERT_TRUE(live) << live.error().message();
  std::sort(live->begin(), live->end());
  EXPECT_EQ(*live, (std::vector<std::string>{"edge", "fresh"}));

  auto reaped = storage().reap_dead_workers();
  ASSERT_TRUE(reaped) << reaped.error().message();
  std::sort(reaped->begin(), reaped->end());
  EXPECT_EQ(*reaped, (std::vector<std::string>{"dead", "stale"}));
  auto again = storage().reap_dead_workers();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->empty());

  // A reaped worker's heartbeat is not swallowed: it fails until the worker
  // registers again.
  auto beat = storage().worker_heartbeat("stale", std::nullopt);
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().kind(), CoreError::Kind::Worker);
  ASSERT_TRUE(storage().register_worker(worker("stale")));
  ASSERT_TRUE(storage().worker_heartbeat("stale", std::nullopt));

  ASSERT_TRUE(storage().set_worker_status("fresh", true));
  ASSERT_TRUE(storage().worker_heartbeat("fresh", std::nullopt));
  ASSERT_TRUE(storage().unregister_worker("edge"));
  auto workers = storage().list_workers();
  ASSERT_TRUE(workers) << workers.error().message();
  ASSERT_EQ(workers->size(), 2u);
  for (const auto& w : *workers) {
    SCOPED_TRACE(w.worker_id);
    EXPECT_EQ(w.status, w.worker_id == "fresh" ? "draining" : "active");
    EXPECT_EQ(w.resource_health, std::nullopt);  // a heartbeat without health clears it
    EXPECT_EQ(w.threads, 2);
  }
}

TEST_P(ControlStoreTest, WorkersAndSchedulesListInOneOrderOnEveryStore) {
  // Registered in no order; the workers newest started first, those of one
  // start time by id, the greater first.
  const std::vector<std::pair<std::string, std::int64_t>> started = {
      {"b", 2000}, {"d", 1000}, {"a", 3000}, {"c", 2000}, {"e", 1000}};
  for (const auto& [id, at] : started) {
    ASSERT_TRUE(storage().register_worker(worker(id)));
    set_worker_time(id, "started_at", at);
  }
  auto workers = storage().list_workers();
  ASSERT_TRUE(workers) << workers.error().message();
  std::vector<std::string> ids;
  for (const auto& w : *workers) ids.push_back(w.worker_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b", "e", "d"}));

  // The schedules by name, byte by byte, whatever the database's collation:
  // capitals before small letters, a letter outside ASCII after both.
  const std::vector<std::string> names = {"weekly", "Zeta", "daily", "\xc3\xa9t\xc3\xa9", "Daily", "daily-2"};
  for (const auto& name : names) ASSERT_TRUE(storage().register_periodic(schedule(name)));
  auto schedules = storage().list_periodic();
  ASSERT_TRUE(schedules) << schedules.error().message();
  std::vector<std::string> listed;
  for (const auto& s : *schedules) listed.push_back(s.name);
  EXPECT_EQ(listed, (std::vector<std::string>{"Daily", "Zeta", "daily", "daily-2", "weekly", "\xc3\xa9t\xc3\xa9"}));
}

TEST_P(ControlStoreTest, PeriodicSchedulesAndTheirClaimedRuns) {
  ASSERT_TRUE(storage().register_periodic(schedule("nightly")));
  auto due = storage().due_periodic_tasks(1000);
  ASSERT_TRUE(due) << due.error().message();
  ASSERT_EQ(due->entries.size(), 1u);
  EXPECT_TRUE(due->unreadable.empty());

  // Two schedulers read the same due run; one of them claims it.
  auto first = storage().claim_periodic_run("nightly", 1000, 1000, 2000);
  auto second = storage().claim_periodic_run("nightly", 1000, 1000, 2000);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(*second);
  due = storage().due_periodic_tasks(1999);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_TRUE(due->entries.empty());

  auto paused = storage().set_periodic_enabled("nightly", false);
  ASSERT_TRUE(paused) << paused.error().message();
  EXPECT_TRUE(*paused);
  due = storage().due_periodic_tasks(5000);
  ASSERT_TRUE(due) << due.error().message();
  EXPECT_TRUE(due->entries.empty());
  ASSERT_TRUE(storage().update_periodic_schedule("unknown", 1, 2));
  auto missing = storage().set_periodic_enabled("unknown", true);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
  auto listed = storage().list_periodic();
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].last_run, 1000);
  auto deleted = storage().delete_periodic("nightly");
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_TRUE(*deleted);
}

TEST_P(ControlStoreTest, BreakerCountsFromTwoHandlesAreNotLost) {
  CircuitBreakerConfig config;
  config.threshold = 1'000'000;
  config.window_ms = 3'600'000;
  ASSERT_TRUE(CircuitBreaker::register_task(storage(), "task", config));
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  auto fail_many = [&](Storage& s) {
    for (int i = 0; i < kPerThread; ++i)
      if (!CircuitBreaker::record_failure(s, "task", now_ms())) ++failures;
  };
  std::thread t1(fail_many, std::ref(storage()));
  std::thread t2(fail_many, std::ref(**other));
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  auto state = storage().get_circuit_breaker("task");
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->failure_count, 2 * kPerThread);
  auto listed = storage().list_circuit_breakers();
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 1u);
}

KESTAL_ALL_BACKENDS(ControlStoreTest);

}  // namespace
}  // namespace kestal
