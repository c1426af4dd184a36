// Worker registry, periodic schedules, circuit breakers and settings on both
// SQL backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/storage/sql_common/breakers.hpp"
#include "kestal/storage/sql_common/periodic.hpp"
#include "kestal/statements/settings.hpp"
#include "kestal/storage/sql_common/settings.hpp"
#include "kestal/storage/sql_common/workers.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;

using kestal::testing::sql_conn;

constexpr std::int64_t kNow = 1'700'000'000'000;

// ---------------------------------------------------------------- workers

class OpsWorkers : public kestal::testing::DialectTest {};

WorkerRegistration full_registration(std::string id) {
  WorkerRegistration r;
  r.worker_id = std::move(id);
  r.queues = "default,mail";
  r.tags = "gpu";
  r.resources = "{}";
  r.resource_health = "ok";
  r.hostname = "host-a";
  r.pool_type = "prefork";
  r.sdk = "python";
  r.sdk_version = "2.0.0";
  r.registry_fingerprint = "0123456789abcdef";
  r.pid = 4242;
  r.threads = 4;
  return r;
}

std::optional<statements::WorkerRow> find_worker(SqlConn c, const std::string& id) {
  auto all = list_workers(c);
  EXPECT_OK(all);
  if (!all) return std::nullopt;
  for (auto& w : *all)
    if (w.worker_id == id) return w;
  return std::nullopt;
}

TEST_P(OpsWorkers, ReRegistrationRewritesTheWholeRowOnBothBackends) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  ASSERT_TRUE(register_worker(s, full_registration("w1"), kNow));
  auto first = find_worker(s, "w1");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (statements::WorkerRow{"w1", kNow, "default,mail", "active", "gpu", "{}", "ok", 4, kNow, "host-a",
                                           4242, "prefork", "python", "2.0.0", "0123456789abcdef"}));
  ASSERT_TRUE(set_worker_status(s, "w1", true));
  // Again without the optional fields: nothing of the first registration survives.
  WorkerRegistration bare;
  bare.worker_id = "w1";
  bare.queues = "default";
  bare.threads = 1;
  ASSERT_TRUE(register_worker(s, bare, kNow + 5));
  auto second = find_worker(s, "w1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (statements::WorkerRow{"w1", kNow + 5, "default", "active", std::nullopt, std::nullopt,
                                            std::nullopt, 1, kNow + 5, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt, std::nullopt}));
}

TEST_P(OpsWorkers, HeartbeatStatusAndUnregister) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  ASSERT_TRUE(register_worker(s, full_registration("w1"), kNow));
  ASSERT_TRUE(worker_heartbeat(s, "w1", std::nullopt, kNow + 100));
  auto w = find_worker(s, "w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->last_heartbeat, kNow + 100);
  EXPECT_EQ(w->resource_health, std::nullopt);  // a beat without health clears it
  ASSERT_TRUE(worker_heartbeat(s, "w1", std::string("degraded"), kNow + 200));
  ASSERT_TRUE(set_worker_status(s, "w1", true));
  w = find_worker(s, "w1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->resource_health, "degraded");
  EXPECT_EQ(w->status, "draining");
  ASSERT_TRUE(set_worker_status(s, "w1", false));
  EXPECT_EQ(find_worker(s, "w1")->status, "active");

  ASSERT_TRUE(unregister_worker(s, "w1"));
  EXPECT_FALSE(find_worker(s, "w1"));
  // Gone: a heartbeat says so instead of succeeding; status and delete stay quiet.
  auto beat = worker_heartbeat(s, "w1", std::nullopt, kNow + 300);
  ASSERT_FALSE(beat);
  EXPECT_EQ(beat.error().kind(), CoreError::Kind::Worker);
  EXPECT_TRUE(set_worker_status(s, "w1", true));
  EXPECT_TRUE(unregister_worker(s, "w1"));
  EXPECT_FALSE(find_worker(s, "w1"));
}

// Heartbeats 30000 and 30001 ms old, and fresh ones, against one fixed clock.
TEST_P(OpsWorkers, LivenessAndReapingBoundaries) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  struct Worker {
    const char* id;
    std::int64_t age;
    bool live;
  };
  const Worker workers[] = {{"fresh", 0, true}, {"edge", 30000, true}, {"stale", 30001, false}, {"old", 90000, false}};
  for (const auto& w : workers) ASSERT_TRUE(register_worker(s, full_registration(w.id), kNow - w.age));

  auto live = list_live_workers(s, liveness_cutoff(kNow));
  ASSERT_OK(live);
  std::sort(live->begin(), live->end());
  EXPECT_EQ(*live, (std::vector<std::string>{"edge", "fresh"}));

  auto reaped = reap_dead_workers(s, kNow);
  ASSERT_OK(reaped);
  std::sort(reaped->begin(), reaped->end());
  EXPECT_EQ(*reaped, (std::vector<std::string>{"old", "stale"}));
  for (const auto& w : workers) EXPECT_EQ(find_worker(s, w.id).has_value(), w.live) << w.id;
  // Nothing stale any more: an empty answer.
  auto again = reap_dead_workers(s, kNow);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  // A clock before the epoch saturates rather than wrapping.
  EXPECT_EQ(liveness_cutoff(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min());
}

// Two reapers at once: every stale worker is reported by exactly one of them.
TEST_P(OpsWorkers, ConcurrentReapsReportEachWorkerOnce) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  constexpr int kRounds = 10;
  std::vector<std::string> got[2];
  std::string error;
  std::barrier sync(2);
  auto run = [&](int who, AnyConn& a) {
    for (int i = 0; i < kRounds; ++i) {
      if (who == 0)
        for (int j = 0; j < 3; ++j)
          if (!register_worker(sql_conn(a), full_registration(fmt::format("r{}-{}", i, j)), kNow - 60000))
            error = "register failed";
      sync.arrive_and_wait();
      auto ids = reap_dead_workers(sql_conn(a), kNow);
      if (!ids)
        error = ids.error().message();
      else
        got[who].insert(got[who].end(), ids->begin(), ids->end());
      sync.arrive_and_wait();
    }
  };
  std::thread t1(run, 0, std::ref(*c1));
  std::thread t2(run, 1, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  std::vector<std::string> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), 3u * kRounds);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

// A reaper and the stale workers' own heartbeats at once: whatever the
// interleaving, a worker is reported exactly when its row is gone, and a
// worker whose beat landed first keeps its row with the fresh heartbeat.
TEST_P(OpsWorkers, HeartbeatRacingTheReaper) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  constexpr int kRounds = 10;
  constexpr int kWorkers = 4;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> ids;
    for (int j = 0; j < kWorkers; ++j) {
      ids.push_back(fmt::format("hb{}-{}", i, j));
      ASSERT_TRUE(register_worker(sql_conn(*c1), full_registration(ids.back()), kNow - 60000));
    }
    Result<std::vector<std::string>> reaped = std::vector<std::string>{};
    std::vector<Result<void>> beats;
    std::barrier sync(2);
    std::thread reaper([&] {
      sync.arrive_and_wait();
      reaped = reap_dead_workers(sql_conn(*c1), kNow);
    });
    std::thread beater([&] {
      sync.arrive_and_wait();
      for (const auto& id : ids) beats.push_back(worker_heartbeat(sql_conn(*c2), id, std::nullopt, kNow));
    });
    reaper.join();
    beater.join();
    ASSERT_OK(reaped);
    for (int j = 0; j < kWorkers; ++j) {
      const auto& id = ids[j];
      const bool reported = std::find(reaped->begin(), reaped->end(), id) != reaped->end();
      const auto row = find_worker(sql_conn(*c1), id);
      EXPECT_EQ(reported, !row.has_value()) << id;
      if (row) {
        EXPECT_EQ(row->last_heartbeat, kNow) << id;
        EXPECT_TRUE(beats[j]) << id;
      } else {
        // The beat came after the delete: it finds no row and says so.
        ASSERT_FALSE(beats[j]) << id;
        EXPECT_EQ(beats[j].error().kind(), CoreError::Kind::Worker) << id;
      }
    }
  }
}

KESTAL_BOTH_DIALECTS(OpsWorkers);

// ---------------------------------------------------------------- periodic

class OpsPeriodic : public kestal::testing::DialectTest {};

PeriodicEntry entry(std::string name, std::int64_t next_run) {
  PeriodicEntry e;
  e.name = std::move(name);
  e.task_name = "report";
  e.cron_expr = "*/5 * * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = next_run;
  return e;
}

std::optional<PeriodicEntry> find_periodic(SqlConn c, const std::string& name) {
  auto all = list_periodic(c);
  EXPECT_OK(all);
  if (all)
    for (auto& e : *all)
      if (e.name == name) return e;
  return std::nullopt;
}

TEST_P(OpsPeriodic, RegistrationRewritesTheRowWhole) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  auto full = entry("nightly", kNow);
  full.args = Bytes{1, 2, 3};
  full.kwargs = Bytes{};
  full.timezone = "Europe/Paris";
  ASSERT_TRUE(register_periodic(s, full));
  EXPECT_EQ(find_periodic(s, "nightly"), full);
  ASSERT_TRUE(update_periodic_schedule(s, "nightly", kNow, kNow + 300000));
  ASSERT_TRUE(set_periodic_enabled(s, "nightly", false).value_or(false));
  auto stored = find_periodic(s, "nightly");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_run, kNow);
  EXPECT_FALSE(stored->enabled);
  // Registering again without the optionals: enabled again, last_run and the
  // optionals cleared on both backends.
  auto bare = entry("nightly", kNow + 600000);
  ASSERT_TRUE(register_periodic(s, bare));
  EXPECT_EQ(find_periodic(s, "nightly"), bare);
}

TEST_P(OpsPeriodic, DueEnableAndDelete) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  ASSERT_TRUE(register_periodic(s, entry("at-now", kNow)));
  ASSERT_TRUE(register_periodic(s, entry("later", kNow + 1)));
  ASSERT_TRUE(register_periodic(s, entry("paused", kNow - 1000)));
  ASSERT_TRUE(set_periodic_enabled(s, "paused", false).value_or(false));
  auto due = due_periodic_tasks(s, kNow);
  ASSERT_OK(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].name, "at-now");

  ASSERT_TRUE(set_periodic_enabled(s, "paused", true).value_or(false));
  EXPECT_EQ(find_periodic(s, "paused")->next_run, kNow - 1000);  // resuming keeps the schedule
  EXPECT_EQ(set_periodic_enabled(s, "missing", false).value_or(true), false);
  EXPECT_EQ(delete_periodic(s, "later").value_or(false), true);
  EXPECT_EQ(delete_periodic(s, "later").value_or(true), false);
  EXPECT_TRUE(update_periodic_schedule(s, "missing", 1, 2));
}

// Two schedulers that read the same due row: exactly one claims the run.
TEST_P(OpsPeriodic, ADueRunIsClaimedOnce) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  constexpr int kRounds = 20;
  ASSERT_TRUE(register_periodic(sql_conn(*c1), entry("tick", 0)));
  int claimed[2] = {0, 0};
  std::string error;
  std::barrier sync(2);
  auto run = [&](int who, AnyConn& a) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      // Both read run i as due at i * 1000 and try to move it to the next one.
      auto got = claim_periodic_run(sql_conn(a), "tick", i * 1000, i * 1000, (i + 1) * 1000);
      if (!got)
        error = got.error().message();
      else
        claimed[who] += *got ? 1 : 0;
    }
  };
  std::thread t1(run, 0, std::ref(*c1));
  std::thread t2(run, 1, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(claimed[0] + claimed[1], kRounds);
  auto e = find_periodic(sql_conn(*c1), "tick");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->next_run, kRounds * 1000);
  EXPECT_EQ(e->last_run, (kRounds - 1) * 1000);
  // A stale due time claims nothing.
  EXPECT_EQ(claim_periodic_run(sql_conn(*c1), "tick", 0, 0, 1000).value_or(true), false);
}

KESTAL_BOTH_DIALECTS(OpsPeriodic);

// ---------------------------------------------------------------- breakers

class OpsBreakers : public kestal::testing::DialectTest {};

CircuitBreakerState breaker(std::string task) {
  CircuitBreakerState b;
  b.task_name = std::move(task);
  b.threshold = 3;
  b.window_ms = 60000;
  b.cooldown_ms = 300000;
  b.half_open_success_rate = 0.75;
  return b;
}

TEST_P(OpsBreakers, SavedStateReadsBackExactly) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), std::nullopt);
  auto open = breaker("t");
  open.state = static_cast<std::int32_t>(CircuitState::Open);
  open.failure_count = 3;
  open.last_failure_at = kNow - 5;
  open.opened_at = kNow;
  open.half_open_at = kNow + 1;
  open.half_open_probe_count = 2;
  ASSERT_TRUE(save_circuit_breaker(s, open));
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), open);
  // Closing drops the times: none of the opening's times survive on either backend.
  auto closed = breaker("t");
  ASSERT_TRUE(save_circuit_breaker(s, closed));
  EXPECT_EQ(get_circuit_breaker(s, "t").value(), closed);
  ASSERT_TRUE(save_circuit_breaker(s, breaker("u")));
  auto all = list_circuit_breakers(s);
  ASSERT_OK(all);
  std::sort(all->begin(), all->end(),
            [](const CircuitBreakerState& x, const CircuitBreakerState& y) { return x.task_name < y.task_name; });
  EXPECT_EQ(*all, (std::vector<CircuitBreakerState>{closed, breaker("u")}));
}

// Two connections each count 20 failures through the locked read-modify-write:
// no update is lost.
TEST_P(OpsBreakers, ConcurrentUpdatesAreNotLost) {
  auto c1 = conn();
  auto c2 = conn();
  ASSERT_TRUE(c1 && c2);
  ASSERT_TRUE(save_circuit_breaker(sql_conn(*c1), breaker("t")));
  constexpr int kEach = 20;
  std::string error;
  std::barrier sync(2);
  auto run = [&](AnyConn& a) {
    for (int i = 0; i < kEach; ++i) {
      sync.arrive_and_wait();
      auto r = update_circuit_breaker(sql_conn(a), "t", [](const std::optional<CircuitBreakerState>& cur) {
        auto next = cur.value_or(breaker("t"));
        next.failure_count += 1;
        return std::optional<CircuitBreakerState>(next);
      });
      if (!r) error = r.error().message();
    }
  };
  std::thread t1(run, std::ref(*c1));
  std::thread t2(run, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(get_circuit_breaker(sql_conn(*c1), "t").value()->failure_count, 2 * kEach);
  // A change that returns nothing writes nothing.
  auto same = update_circuit_breaker(sql_conn(*c1), "t", [](const auto&) { return std::nullopt; });
  ASSERT_TRUE(same);
  EXPECT_EQ((*same)->failure_count, 2 * kEach);
}

KESTAL_BOTH_DIALECTS(OpsBreakers);

TEST(OpsBreakerDurations, SecondsToMillisecondsSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> window, cooldown;
    std::int64_t window_ms, cooldown_ms;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 60000, 300000},
      {30, 5, 30000, 5000},
      {kMax, kMax / 999, kMax, kMax},
      {-1, 0, 0, 0},
  };
  for (const auto& k : cases) {
    auto d = breaker_durations_ms(k.window, k.cooldown);
    EXPECT_EQ(d.window_ms, k.window_ms);
    EXPECT_EQ(d.cooldown_ms, k.cooldown_ms);
  }
}

// ---------------------------------------------------------------- settings

class OpsSettings : public kestal::testing::DialectTest {};

struct StoredSetting {
  std::string value;
  std::int64_t updated_at = 0;
  bool operator==(const StoredSetting&) const = default;
};

// The row as stored, time of the last write included.
std::optional<StoredSetting> stored_setting(AnyConn& c, const std::string& key) {
  auto rows = c.query(statements::select_setting(c.dialect(), key));
  EXPECT_OK(rows);
  if (!rows || rows->empty()) return std::nullopt;
  return StoredSetting{(*rows)[0].text(1).value(), (*rows)[0].i64(2).value()};
}

TEST_P(OpsSettings, CompareAndSet) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  // Each step writes at its own time, so the stored time shows which step wrote last.
  struct Step {
    const char* what;
    std::optional<std::string> expected;
    const char* value;
    bool written;
    std::optional<StoredSetting> stored_after;
  };
  const Step steps[] = {
      {"expected value on a missing key", std::string(""), "x", false, std::nullopt},
      {"unset expected on a missing key", std::nullopt, "v1", true, StoredSetting{"v1", kNow + 1}},
      {"unset expected on a present key, same value", std::nullopt, "v1", false, StoredSetting{"v1", kNow + 1}},
      {"wrong expected value", std::string("v0"), "v2", false, StoredSetting{"v1", kNow + 1}},
      {"right expected value", std::string("v1"), "v2", true, StoredSetting{"v2", kNow + 4}},
      {"right expected value, unchanged value", std::string("v2"), "v2", true, StoredSetting{"v2", kNow + 5}},
  };
  std::int64_t at = kNow;
  for (const auto& k : steps) {
    SCOPED_TRACE(k.what);
    auto got = set_setting_if(s, "contract:min_sdk", k.expected, k.value, at++);
    ASSERT_OK(got);
    EXPECT_EQ(*got, k.written);
    EXPECT_EQ(stored_setting(*c, "contract:min_sdk"), k.stored_after);
    EXPECT_EQ(get_setting(s, "contract:min_sdk").value(),
              k.stored_after ? std::optional<std::string>(k.stored_after->value) : std::nullopt);
  }
}

TEST_P(OpsSettings, SetListDelete) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  EXPECT_EQ(get_setting(s, "k").value(), std::nullopt);
  ASSERT_TRUE(set_setting(s, "k", "a", kNow));
  ASSERT_TRUE(set_setting(s, "k", "b", kNow + 1));
  EXPECT_EQ(stored_setting(*c, "k"), (StoredSetting{"b", kNow + 1}));
  ASSERT_TRUE(set_setting(s, "retention:effective:ns", "{}", kNow));
  auto all = list_settings(s);
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"k", "b"}, {"retention:effective:ns", "{}"}}));
  EXPECT_EQ(delete_setting(s, "k").value_or(false), true);
  EXPECT_EQ(delete_setting(s, "k").value_or(true), false);
}

KESTAL_BOTH_DIALECTS(OpsSettings);

}  // namespace
}  // namespace kestal::storage::sql_common
