// The reaper election and the lock renewal over a storage handle: failures
// with a scripted store, the election itself on each backend.
#include <gtest/gtest.h>

#include <mutex>

#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/storage/reaper.hpp"
#include "kestal/storage/sql_common/workers.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal {
namespace {

// Answers each call as scripted and records the calls.
class ScriptedStore : public ReaperStore {
 public:
  // The defaults describe a caller that wins the election through the second call: the extension
  // finds no lock of its own, the acquire succeeds, and one dead worker, one live worker and two
  // swept subscriptions follow. A test sets only the answers that differ.
  Result<bool> extend = false;
  Result<bool> acquire = true;
  Result<std::vector<std::string>> reaped = std::vector<std::string>{"w-dead"};
  Result<std::vector<std::string>> live = std::vector<std::string>{"w-live"};
  Result<std::uint64_t> swept = std::uint64_t{2};
  std::vector<std::string> calls;
  // Kept apart from `calls` because it depends on the clock; the recorded call is then a fixed
  // string that can be compared exactly.
  std::int64_t cutoff = 0;

  Result<bool> extend_lock(std::string_view name, std::string_view owner, std::int64_t ttl) override {
    calls.push_back(fmt::format("extend {} {} {}", name, owner, ttl));
    return extend;
  }
  Result<bool> acquire_lock(std::string_view name, std::string_view owner, std::int64_t ttl) override {
    calls.push_back(fmt::format("acquire {} {} {}", name, owner, ttl));
    return acquire;
  }
  Result<std::vector<std::string>> reap_dead_workers() override {
    calls.push_back("reap");
    return reaped;
  }
  Result<std::vector<std::string>> list_live_workers(std::int64_t c) override {
    calls.push_back("live");
    cutoff = c;
    return live;
  }
  Result<std::uint64_t> reap_ephemeral_subscriptions(std::span<const std::string> ids) override {
    calls.push_back(fmt::format("sweep {}", fmt::join(ids, ",")));
    return swept;
  }
};

// Captures warnings while alive.
class WarningLog {
 public:
  // The sink is set through a global function and its lambda holds `this`, so only one of these
  // should be alive at a time, and it must not be moved elsewhere while it captures.
  WarningLog() {
    set_log_sink(
        [this](const LogRecord& r) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(fmt::format("{} {}", r.target, r.message));
        },
        LogLevel::Warn);
  }
  // Replaces the sink before mu_ and lines_ are destroyed, since the destructor body runs ahead of
  // the members' destruction; otherwise a later warning would reach a dead object.
  ~WarningLog() { set_log_sink({}); }
  // Returns a copy made under the lock, so the caller can compare it while further warnings
  // arrive.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

TEST(ReaperElection, LockRenewalExtendsFirst) {
  struct Case {
    const char* name;
    Result<bool> extend, acquire;
    Result<bool> want;
    std::vector<std::string> calls;
  };
  const auto boom = std::unexpected(CoreError::storage("boom"));
  // Each case checks the calls as well as the answer. In "extension error, no acquire" the acquire
  // is scripted to succeed, so code that went on after the error would return true and record a
  // second call.
  const std::vector<Case> cases = {
      {"holder renews", true, false, true, {"extend l o 10"}},
      {"free lock is taken", false, true, true, {"extend l o 10", "acquire l o 10"}},
      {"held elsewhere", false, false, false, {"extend l o 10", "acquire l o 10"}},
      {"extension error, no acquire", boom, true, boom, {"extend l o 10"}},
      {"acquire error", false, boom, boom, {"extend l o 10", "acquire l o 10"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStore s;
    s.extend = c.extend;
    s.acquire = c.acquire;
    auto got = acquire_or_extend_lock(s, "l", "o", 10);
    // Both must agree on having a value before either is read: the next lines dereference the
    // result or take its error depending on it.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error().message(), c.want.error().message());
    EXPECT_EQ(s.calls, c.calls);
  }
}

TEST(ReaperElection, HeartbeatPathNeverFails) {
  const auto boom = std::unexpected(CoreError::storage("boom"));
  {
    ScriptedStore s;
    // The acquire would still succeed here, so the empty answer shows that a failed extension ends
    // the election; the error appears as a warning instead of reaching the heartbeat.
    s.extend = boom;
    WarningLog log;
    EXPECT_TRUE(reap_dead_workers_on_heartbeat(s, "w1").empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"kestal_core::storage reaper election failed: storage error: boom"});
  }
  {
    ScriptedStore s;
    // The election is won with the default answers, so the failure comes from the reap itself and
    // gets a warning text of its own.
    s.reaped = boom;
    WarningLog log;
    EXPECT_TRUE(reap_dead_workers_on_heartbeat(s, "w1").empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"kestal_core::storage dead-worker reap failed: storage error: boom"});
  }
  {
    ScriptedStore s;
    s.acquire = false;
    EXPECT_TRUE(reap_dead_workers_on_heartbeat(s, "w1").empty());
    // No "reap" follows the two lock calls: a worker that loses the election stops there. The lock
    // is asked for in the worker's own name, for 15000 ms.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"extend kestal:reaper w1 15000", "acquire kestal:reaper w1 15000"}));
  }
  {
    ScriptedStore s;
    EXPECT_EQ(reap_dead_workers_on_heartbeat(s, "w1"), std::vector<std::string>{"w-dead"});
  }
}

TEST(ReaperElection, SubscriptionSweep) {
  const auto boom = std::unexpected(CoreError::storage("boom"));
  {
    // Not elected: nothing swept.
    ScriptedStore s;
    s.acquire = false;
    auto n = reap_ephemeral_subscriptions_if_elected(s, std::string("w1"));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    // The two calls are the extend and the acquire; the live workers are not even listed.
    EXPECT_EQ(s.calls.size(), 2u);
  }
  {
    // The election's failure is the caller's.
    ScriptedStore s;
    s.extend = boom;
    auto n = reap_ephemeral_subscriptions_if_elected(s, std::string("w1"));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "storage error: boom");
  }
  {
    // Without a worker id the sweep runs unconditionally, against the live
    // workers of the last 30 s.
    ScriptedStore s;
    // Losing the election would give 0, so the count of 2 below shows that the lock was not
    // consulted; the recorded calls confirm it.
    s.acquire = false;
    const std::int64_t before = now_ms();
    auto n = reap_ephemeral_subscriptions_if_elected(s, std::nullopt);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"live", "sweep w-live"}));
    // The cutoff is the clock at the call less 30000, so it is bracketed by readings taken before
    // and after. With readings of 100000 and 100004, it must lie between 70000 and 70004.
    EXPECT_GE(s.cutoff, before - 30000);
    EXPECT_LE(s.cutoff, now_ms() - 30000);
  }
  {
    ScriptedStore s;
    // If the live workers cannot be listed, the caller gets an error rather than a sweep count.
    s.live = boom;
    EXPECT_FALSE(reap_ephemeral_subscriptions_if_elected(s, std::nullopt));
  }
}

class ReaperBackendTest : public testing::BackendTest {};

TEST_P(ReaperBackendTest, OnlyTheElectedWorkerReaps) {
  // Both branches leave the same state, two fresh workers and one whose heartbeat is 60 s old. The
  // SQL registration takes the time as an argument, so the stale worker can be registered directly
  // in the past; the Redis one goes through the storage handle and is aged afterwards.
  if (auto* space = redis_space()) {
    // Registered now, then the stale one's heartbeat moved a minute back.
    for (const char* id : {"w1", "w2", "gone"}) {
      WorkerRegistration reg;
      reg.worker_id = id;
      reg.queues = "default";
      ASSERT_TRUE(storage().register_worker(reg));
    }
    auto r = space->raw().cmd(
        {"HSET", space->prefix() + "worker:gone", "last_heartbeat", std::to_string(now_ms() - 60000)});
    ASSERT_FALSE(r.error()) << r.text;
  } else {
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    const std::int64_t now = now_ms();
    for (const char* id : {"w1", "w2"}) {
      storage::sql_common::WorkerRegistration reg;
      reg.worker_id = id;
      reg.queues = "default";
      ASSERT_TRUE(storage::sql_common::register_worker(testing::sql_conn(*c), reg, now));
    }
    storage::sql_common::WorkerRegistration dead;
    dead.worker_id = "gone";
    dead.queues = "default";
    ASSERT_TRUE(storage::sql_common::register_worker(testing::sql_conn(*c), dead, now - 60000));
  }
  // The first call takes the free lock as well as reaping, and the checks below depend on w1
  // holding it.
  EXPECT_EQ(reap_dead_workers_on_heartbeat(storage(), "w1"), std::vector<std::string>{"gone"});
  // w1 holds the reaper lock: w2 never reaps while w1 keeps renewing.
  EXPECT_TRUE(reap_dead_workers_on_heartbeat(storage(), "w2").empty());
  EXPECT_TRUE(reap_dead_workers_on_heartbeat(storage(), "w1").empty()) << "nothing left to reap";
  // Being refused is a plain false, not an error. This needs w1's last renewal, made just above,
  // to be still within the lock's lifetime.
  auto held = acquire_or_extend_lock(storage(), std::string(kReaperLockName), "w2", kReaperLockTtlMs);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_FALSE(*held);
  auto live = storage().list_live_workers(now_ms() - kLiveWorkerWindowMs);
  ASSERT_TRUE(live) << live.error().message();
  // Compared as sets because the order of the listing does not matter here.
  EXPECT_EQ(std::set<std::string>(live->begin(), live->end()), (std::set<std::string>{"w1", "w2"}));
}

KESTAL_ALL_BACKENDS(ReaperBackendTest);

}  // namespace
}  // namespace kestal
