// The pool against a store that goes down, comes back, or refuses for good:
// which failures are waited out and which are returned at once, how often a
// store that is down is tried again, and what is logged.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "forked_child.hpp"
#include "kestal/db/pool.hpp"
#include "kestal/db/wait_limit.hpp"
#include "log_capture.hpp"

namespace kestal::db {
namespace {

using namespace std::chrono_literals;

// A store whose connections open or fail as the test says. Connections opened
// before the store went down are found dead by the checkout's health check.
struct FakeStore {
  std::mutex mu;
  std::optional<DbError> refusal;  // set: opening fails with it
  int generation = 0;
  int attempts = 0;
  // What a connection's verify() answers, and how often it was asked.
  std::atomic<bool> verify_answer{true};
  std::atomic<int> verified{0};
  // Connections closed (destroyed) and let go (forsaken).
  std::atomic<int> closed{0};
  std::atomic<int> forsaken{0};

  void go_down(DbError why) {
    std::lock_guard lk(mu);
    refusal = std::move(why);
    ++generation;
  }
  void come_back() {
    std::lock_guard lk(mu);
    refusal.reset();
  }
  int attempts_made() {
    std::lock_guard lk(mu);
    return attempts;
  }
};

struct FakeConn {
  static constexpr std::string_view kStoreName = "Fake";
  static constexpr bool kClosedBeforeFork = false;
  FakeConn(std::shared_ptr<FakeStore> s, int g) : store(std::move(s)), generation(g) {}
  FakeConn(const FakeConn&) = delete;
  FakeConn& operator=(const FakeConn&) = delete;
  ~FakeConn() {
    if (!forsaken) store->closed.fetch_add(1);
  }
  std::shared_ptr<FakeStore> store;
  int generation = 0;
  bool forsaken = false;
  bool ended = false;  // the server ended its session
  bool usable() const { return !ended; }
  bool severed() const { return ended; }
  bool verify() {
    store->verified.fetch_add(1);
    return store->verify_answer.load();
  }
  bool alive() {
    std::lock_guard lk(store->mu);
    return generation == store->generation;
  }
  int socket() const { return -1; }
  void forsake() {
    forsaken = true;
    store->forsaken.fetch_add(1);
  }
};

using FakePool = Pool<FakeConn>;

FakePool::Factory factory_of(const std::shared_ptr<FakeStore>& store) {
  return [store](FakePool::Clock::time_point) -> DbResult<std::unique_ptr<FakeConn>> {
    std::lock_guard lk(store->mu);
    ++store->attempts;
    if (store->refusal) return std::unexpected(*store->refusal);
    return std::make_unique<FakeConn>(store, store->generation);
  };
}

PoolOptions options(std::chrono::milliseconds timeout, std::uint32_t size = 4) {
  PoolOptions o;
  o.max_size = size;
  o.min_idle = 1;
  o.connection_timeout = timeout;
  return o;
}

// Runs `fn` on a thread of its own and waits for it at most `bound`: a call
// that should return at once but waits out a long deadline fails the test
// instead of stalling it. The thread is left behind when it overruns.
template <class F>
auto within(std::chrono::seconds bound, F fn) -> std::optional<decltype(fn())> {
  auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return done.get();
}

TEST(PoolAgainstAFailingStore, WhatIsWaitedOutWhileBuilding) {
  struct Case {
    DbError error;
    bool at_once;
  };
  const Case cases[] = {
      {{DbErrorKind::Rejected, "FATAL:  database \"nope\" does not exist"}, true},
      // Nothing listens at the address: while building, a wrong address.
      {{DbErrorKind::Unreachable, "Connection refused"}, true},
      {{DbErrorKind::Connection, "FATAL:  the database system is starting up"}, false},
      {{DbErrorKind::Busy, "database is locked"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    auto store = std::make_shared<FakeStore>();
    store->refusal = c.error;
    testing::LogCapture logs;
    // A refusal comes back at once, whatever the deadline; a passing failure
    // is waited out until it.
    const auto deadline = c.at_once ? std::chrono::milliseconds(1h) : 300ms;
    auto built = within(20s, [&] { return FakePool::build(options(deadline), factory_of(store)); });
    ASSERT_TRUE(built) << "the build waited";
    ASSERT_FALSE(*built);
    EXPECT_EQ(built->error().kind(), CoreError::Kind::Pool);
    const std::string expected =
        c.at_once ? c.error.message : "timed out waiting for connection: " + c.error.message;
    EXPECT_EQ(built->error().message(), "connection pool error: " + expected);
    EXPECT_FALSE(built->error().store_unreachable());  // the opener reports it, not the log
    EXPECT_EQ(logs.count("Fake"), 0u);
    if (c.at_once) {
      EXPECT_EQ(store->attempts_made(), 1);
    }
  }
}

class PoolOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = FakePool::build(options(10s), factory_of(store_));
    ASSERT_OK(built);
    pool_ = *built;
  }
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<FakePool> pool_;
};

// A connection that comes back severed by its server (a terminated backend)
// has every other connection of the pool, idle or lent out at that moment,
// verified before its next use; one that fails the check is closed and
// replaced. Once checked, a connection costs no further check.
TEST(PoolAfterASeveredConnection, TheOthersAreVerifiedBeforeTheirNextUse) {
  struct Case {
    const char* name;
    bool answers;
  };
  for (const Case c : {Case{"the others still serve", true}, Case{"the server ended them too", false}}) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>();
    store->verify_answer = c.answers;
    auto built = FakePool::build(options(5s, 3), factory_of(store));
    ASSERT_OK(built);
    auto pool = std::move(*built);
    auto idle = pool->get();
    auto lent = pool->get();
    auto ended = pool->get();
    ASSERT_OK(idle);
    ASSERT_OK(lent);
    ASSERT_OK(ended);
    FakeConn* const idle_conn = &idle->get();
    { auto back = std::move(*idle); }
    // Nothing severed yet: a checkout asks no check.
    {
      auto again = pool->get();
      ASSERT_OK(again);
      EXPECT_EQ(&again->get(), idle_conn);
    }
    EXPECT_EQ(store->verified.load(), 0);
    (*ended)->ended = true;
    { auto back = std::move(*ended); }
    { auto back = std::move(*lent); }
    EXPECT_EQ(pool->open_count(), 2u);
    const int closed_before = store->closed.load();
    for (int round = 0; round < 2; ++round) {
      auto a = pool->get();
      auto b = pool->get();
      ASSERT_OK(a);
      ASSERT_OK(b);
    }
    if (c.answers) {
      // Each of the two asked once, in the first round only.
      EXPECT_EQ(store->verified.load(), 2);
      EXPECT_EQ(store->closed.load(), closed_before);
    } else {
      // Both failed the check, were closed, and new ones serve unchecked.
      EXPECT_EQ(store->verified.load(), 2);
      EXPECT_EQ(store->closed.load(), closed_before + 2);
    }
  }
}

// Several callers wait out an outage together: they do not take turns at
// connecting as fast as they can; one tries at a time, spaced by the backoff.
TEST_F(PoolOutage, CallersWaitingOutAnOutageTryOneAtATime) {
  testing::LogCapture logs;
  const int before = store_->attempts_made();
  store_->go_down({DbErrorKind::Unreachable, "Connection refused"});
  std::vector<std::thread> callers;
  std::vector<Result<Pooled<FakeConn>>> got;
  for (int i = 0; i < 4; ++i) got.emplace_back(std::unexpected(CoreError::other("not run")));
  for (auto& g : got) callers.emplace_back([&] { g = pool_->get(800ms); });
  for (auto& t : callers) t.join();
  for (const auto& g : got) {
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), "connection pool error: timed out waiting for connection: Connection refused");
    EXPECT_TRUE(g.error().store_unreachable());
  }
  // Four callers at once, then probes 50..100, 100..200, 200..400 ms apart:
  // a handful of attempts where spinning callers made thousands.
  EXPECT_LE(store_->attempts_made() - before, 12);
  EXPECT_EQ(logs.count("warn Fake cannot be reached; reconnecting with backoff: Connection refused"), 1u);
  EXPECT_EQ(logs.count("Fake reachable again"), 0u);
}

TEST_F(PoolOutage, AWaitingCallerGetsAConnectionOnceTheStoreIsBack) {
  testing::LogCapture logs;
  store_->go_down({DbErrorKind::Connection, "server closed the connection unexpectedly"});
  Result<Pooled<FakeConn>> got = std::unexpected(CoreError::other("not run"));
  std::thread caller([&] { got = pool_->get(20s); });
  const int before = store_->attempts_made();
  for (int i = 0; i < 2000 && store_->attempts_made() < before + 2; ++i) std::this_thread::sleep_for(5ms);
  store_->come_back();
  caller.join();
  ASSERT_OK(got);
  EXPECT_EQ(logs.count("warn Fake cannot be reached"), 1u);
  EXPECT_EQ(logs.count("info Fake reachable again after "), 1u);
  // Up again: the next caller connects without waiting for a probe.
  auto next = within(20s, [&] { return pool_->get(1h); });
  ASSERT_TRUE(next);
  EXPECT_OK(*next);
}

// A refusal that waiting cannot mend (the role was dropped) is returned at
// once, also to the callers that come before the next attempt is due.
TEST_F(PoolOutage, ARefusalAfterTheBuildIsReturnedAtOnce) {
  pool_.reset();
  PoolOptions o = options(1h);
  o.reconnect.base = 1h;
  o.reconnect.cap = 1h;
  auto built = FakePool::build(o, factory_of(store_));
  ASSERT_OK(built);
  pool_ = *built;
  store_->go_down({DbErrorKind::Rejected, "FATAL:  role \"app\" does not exist"});
  const int before = store_->attempts_made();
  for (int i = 0; i < 3; ++i) {
    auto got = within(20s, [&] { return pool_->get(); });
    ASSERT_TRUE(got) << "the checkout waited";
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().message(), "connection pool error: FATAL:  role \"app\" does not exist");
    EXPECT_TRUE(got->error().store_unreachable());
  }
  EXPECT_EQ(store_->attempts_made() - before, 1);
}

// A stopping worker ends the waits of its threads with a limit: a checkout
// waiting out an outage under one gives up when it passes, whether it was set
// before the checkout began or while it waited, long before its own deadline.
TEST_F(PoolOutage, AWaitUnderALimitEndsWithTheLimit) {
  store_->go_down({DbErrorKind::Unreachable, "Connection refused"});
  for (const bool while_waiting : {false, true}) {
    SCOPED_TRACE(while_waiting ? "set while it waits" : "set before");
    auto limit = std::make_shared<WaitLimit>();
    if (!while_waiting) limit->end_by(WaitLimit::Clock::now() + 200ms);
    const int before = store_->attempts_made();
    auto task = std::make_shared<std::packaged_task<Result<Pooled<FakeConn>>()>>([pool = pool_, limit] {
      ScopedWaitLimit scope(limit);
      return pool->get(1h);
    });
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (while_waiting) {
      // It has tried the store, and waits for the next probe or for the limit.
      for (int i = 0; i < 2000 && store_->attempts_made() == before; ++i) std::this_thread::sleep_for(5ms);
      ASSERT_NE(store_->attempts_made(), before);
      ASSERT_EQ(done.wait_for(300ms), std::future_status::timeout) << "it did not wait for the store";
      limit->end_by(WaitLimit::Clock::now());
    }
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "the limit did not end the wait";
    auto got = done.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "connection pool error: timed out waiting for connection: Connection refused");
  }
}

// Only waiting is limited: past its limit, a thread still gets the connection
// a store that answers gives at once, an idle one or a new one.
TEST(PoolUnderAPassedLimit, StillTakesWhatTheStoreGivesAtOnce) {
  for (const bool idle : {true, false}) {
    SCOPED_TRACE(idle ? "an idle connection" : "a new connection");
    auto store = std::make_shared<FakeStore>();
    auto built = FakePool::build(options(10s, 2), factory_of(store));
    ASSERT_OK(built);
    auto pool = *built;
    std::optional<Pooled<FakeConn>> held;
    if (!idle) {
      auto first = pool->get();
      ASSERT_OK(first);
      held.emplace(std::move(*first));
    }
    auto limit = std::make_shared<WaitLimit>();
    limit->end_by(WaitLimit::Clock::now() - 1s);
    const int before = store->attempts_made();
    ScopedWaitLimit scope(limit);
    EXPECT_OK(pool->get(1h));
    EXPECT_EQ(store->attempts_made() - before, idle ? 0 : 1);
  }
}

// Marks the thread that the log sink below stops.
thread_local bool t_stop_in_log = false;

// A parent thread holds the pool's lock at the fork (it is logging the start
// of an outage, which the pool does under its lock, and the sink makes it
// wait): the child's checkouts do not wait for it, and it connects anew.
TEST(PoolAcrossAFork, AChildDoesNotWaitForALockAParentThreadHeld) {
  auto store = std::make_shared<FakeStore>();
  auto built = FakePool::build(options(10s, 2), factory_of(store));
  ASSERT_OK(built);
  auto pool = *built;
  std::latch inside(1);
  std::atomic<bool> go_on{false};
  set_log_sink([&](const LogRecord&) {
    if (!t_stop_in_log) return;
    t_stop_in_log = false;
    inside.count_down();
    testing::wait_for_flag(go_on);
  });
  store->go_down({DbErrorKind::Connection, "server closed the connection unexpectedly"});
  std::thread holder([&] {
    t_stop_in_log = true;
    (void)pool->get(100ms);
  });
  inside.wait();

  testing::ForkedChild child([&]() -> std::string {
    store->come_back();
    const int before = store->attempts_made();
    auto c = pool->get(5s);
    if (!c) return c.error().message();
    if (store->attempts_made() != before + 1) return "the child did not open a connection of its own";
    return "";
  });
  const auto report = child.wait();
  go_on.store(true);
  holder.join();
  set_log_sink({});
  EXPECT_TRUE(report.ok()) << report.describe();
}

// The connections a child inherits are its parent's: neither the one the
// forking thread had checked out and gives back in the child nor the idle
// ones are closed there, not even when the child destroys the pool; the
// connection the child opened is.
TEST(PoolAcrossAFork, AChildLetsItsParentsConnectionsGo) {
  auto store = std::make_shared<FakeStore>();
  auto built = FakePool::build(options(10s, 4), factory_of(store));
  ASSERT_OK(built);
  auto pool = std::move(*built);
  auto held = pool->get();
  ASSERT_OK(held);
  {
    auto a = pool->get();
    auto b = pool->get();
    ASSERT_OK(a);
    ASSERT_OK(b);
  }
  ASSERT_EQ(pool->open_count(), 3u);

  testing::ForkedChild child([&]() -> std::string {
    const int before = store->attempts_made();
    {
      auto c = pool->get();
      if (!c) return c.error().message();
      if (store->attempts_made() != before + 1) return "the child was handed its parent's connection";
    }
    held = std::unexpected(CoreError::other("given back"));
    if (store->forsaken.load() != 1) return "the forking thread's connection was not let go";
    pool.reset();
    if (store->closed.load() != 1)
      return "the child closed " + std::to_string(store->closed.load()) + " connections, not its own one";
    return "";
  });
  const auto report = child.wait();
  EXPECT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(store->closed.load(), 0);
  EXPECT_EQ(pool->open_count(), 3u);
}

}  // namespace
}  // namespace kestal::db
