// The worker registry on both SQL backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/workers.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;
using kestal::testing::sql_conn;

using kestal::testing::kNow;

// Drives the registry functions through real SQL connections and reads the rows back to see what
// each call left behind. Time is never taken from the system: calls get kNow or an offset from it,
// so the age of a heartbeat is exact. The first tests run on one connection and follow a row
// through registration, beats, status changes, removal and reaping. The last two open two
// connections and use a barrier to make threads collide, then check the outcome after both threads
// have joined.
class OpsWorkers : public kestal::testing::DialectTest {};

// Sets the optional fields too, so a later bare registration has something to wipe. The
// re-registration test repeats these values literally in its expected row, so the two must change
// together.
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

// Searches the full listing and returns a copy of the row. A failed listing also yields nullopt,
// but EXPECT_OK has already failed the test by then, so a broken query cannot pass as an absent
// worker.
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
  // The row is filled by position, so this depends on the field order of WorkerRow. Registration
  // stamps both time fields with the clock it was given.
  EXPECT_EQ(*first, (statements::WorkerRow{"w1", kNow, "default,mail", "active", "gpu", "{}", "ok", 4, kNow, "host-a",
                                           4242, "prefork", "python", "2.0.0", "0123456789abcdef"}));
  // Moves the row off "active", so the second registration has to restore that status and not
  // merely leave it alone.
  ASSERT_TRUE(set_worker_status(s, "w1", true));
  // Again without the optional fields: nothing of the first registration survives.
  WorkerRegistration bare;
  bare.worker_id = "w1";
  bare.queues = "default";
  bare.threads = 1;
  // The shifted clock shows that both time fields are rewritten.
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
  // Setting a status on a missing worker must not bring its row back.
  EXPECT_FALSE(find_worker(s, "w1"));
}

// Heartbeats 30000 and 30001 ms old, and fresh ones, against one fixed clock.
TEST_P(OpsWorkers, LivenessAndReapingBoundaries) {
  auto c = conn();
  ASSERT_OK(c);
  auto s = sql_conn(*c);
  struct Worker {
    const char* id;
    // Milliseconds subtracted from kNow to give the registration time, which doubles as the first
    // heartbeat.
    std::int64_t age;
    bool live;
  };
  // The limit is inclusive: a beat exactly 30000 ms old still counts as live, and one millisecond
  // more makes it stale.
  const Worker workers[] = {{"fresh", 0, true}, {"edge", 30000, true}, {"stale", 30001, false}, {"old", 90000, false}};
  for (const auto& w : workers) ASSERT_TRUE(register_worker(s, full_registration(w.id), kNow - w.age));

  // Listing takes a computed cutoff while reaping takes the clock itself; the checks below hold
  // both to the same boundary.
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
  // Each thread appends only to its own slot, and the slots are merged after the joins.
  std::vector<std::string> got[2];
  std::string error;
  std::barrier sync(2);
  auto run = [&](int who, AnyConn& a) {
    // Failures are recorded and the loop goes on: a thread that left early would keep the other
    // waiting at the barrier forever.
    for (int i = 0; i < kRounds; ++i) {
      // Only thread 0 registers, before the first wait, so all three stale rows exist when both
      // reapers start.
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
      // Holds both threads until the two reaps are over, so the next round's rows are not
      // registered while one is still running.
      sync.arrive_and_wait();
    }
  };
  // std::thread copies its arguments, so the connection needs std::ref to reach the reference
  // parameter.
  std::thread t1(run, 0, std::ref(*c1));
  std::thread t2(run, 1, std::ref(*c2));
  t1.join();
  t2.join();
  ASSERT_TRUE(error.empty()) << error;
  std::vector<std::string> all = got[0];
  all.insert(all.end(), got[1].begin(), got[1].end());
  std::sort(all.begin(), all.end());
  // Three workers in each of 10 rounds make 30 reports. The count alone would miss one lost worker
  // offset by one reported twice; the search for equal neighbours in the sorted list catches that.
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
      // At 60000 ms old, each worker is due for reaping unless its beat arrives first.
      ASSERT_TRUE(register_worker(sql_conn(*c1), full_registration(ids.back()), kNow - 60000));
    }
    Result<std::vector<std::string>> reaped = std::vector<std::string>{};
    // Filled in the order of ids, so beats[j] is the answer for ids[j].
    std::vector<Result<void>> beats;
    std::barrier sync(2);
    // While the threads run, the reaper uses only c1 and the beater only c2; the main thread
    // returns to c1 after the joins.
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
      // Checks both directions: no row vanishes unreported, and no reported worker keeps its row.
      EXPECT_EQ(reported, !row.has_value()) << id;
      if (row) {
        // Registration left kNow - 60000 here, so kNow proves that the beat was stored.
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

}  // namespace
}  // namespace kestal::storage::sql_common
