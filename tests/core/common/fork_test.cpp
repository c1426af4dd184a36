// What a child of fork() finds of the state its parent's threads share: a
// value of its own, never one a parent thread held locked at the fork.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

#include "forked_child.hpp"
#include "kestal/common/fork.hpp"
#include "kestal/common/uuid.hpp"

namespace kestal {
namespace {

using testing::ForkedChild;

struct Counter {
  std::mutex mutex;
  int value = 0;
  std::atomic<int>* destroyed = nullptr;
  ~Counter() {
    if (destroyed) destroyed->fetch_add(1);
  }
};

// The parent holds the value's lock across the fork, as a thread inside it
// would: the child's value is another one, fresh and free, and the child
// destroys only what it made.
TEST(ProcessLocalTest, AChildGetsAFreshValueAndNeverTouchesItsParents) {
  std::atomic<int> destroyed{0};
  auto make = [&] {
    auto c = std::make_unique<Counter>();
    c->destroyed = &destroyed;
    return c;
  };
  auto local = std::make_unique<ProcessLocal<Counter>>(make(), make);
  Counter& mine = local->get();
  mine.value = 7;
  ASSERT_EQ(&local->get(), &mine);
  std::unique_lock held(mine.mutex);

  ForkedChild child([&]() -> std::string {
    Counter& theirs = local->get();
    if (&theirs == &mine) return "the child got its parent's value";
    if (theirs.value != 0) return "the child's value is not fresh";
    if (!theirs.mutex.try_lock()) return "the child's value is locked";
    theirs.mutex.unlock();
    if (&local->get() != &theirs) return "a second call gave another value";
    local.reset();
    if (destroyed.load() != 1) return "the child destroyed " + std::to_string(destroyed.load()) + " values, not 1";
    return "";
  });
  const auto report = child.wait();
  held.unlock();
  EXPECT_TRUE(report.ok()) << report.describe();
  EXPECT_EQ(&local->get(), &mine);
  local.reset();
  EXPECT_EQ(destroyed.load(), 1);
}

// Marks the thread that the random source below stops on.
thread_local bool t_stop_in_source = false;

// A parent thread is inside the generator, its lock held, at the fork (held
// there by a random source that waits): the child still makes identifiers,
// in order.
TEST(UuidAcrossAFork, AChildMakesIdentifiersWhileAParentThreadHeldTheGenerator) {
  std::latch inside(1);
  std::atomic<bool> go_on{false};
  std::atomic<std::uint64_t> drawn{1};
  std::int64_t now = 1'700'000'000'000;
  UuidV7Generator generator([&] { return now; },
                            [&] {
                              if (t_stop_in_source) {
                                t_stop_in_source = false;
                                inside.count_down();
                                testing::wait_for_flag(go_on);
                              }
                              return drawn.fetch_add(1);
                            });
  std::thread holder([&] {
    t_stop_in_source = true;
    generator.next();
  });
  inside.wait();

  ForkedChild child([&]() -> std::string {
    const auto a = generator.next();
    const auto b = generator.next();
    return a < b ? "" : "out of order: " + a + " then " + b;
  });
  const auto report = child.wait();
  go_on.store(true);
  holder.join();
  EXPECT_TRUE(report.ok()) << report.describe();
}

}  // namespace
}  // namespace kestal
