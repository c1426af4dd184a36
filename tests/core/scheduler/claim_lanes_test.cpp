// Claim lanes: passes beside the loop's own, for as long as the loop's own
// passes find jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "kestal/scheduler/claim_lanes.hpp"

namespace kestal::scheduler {
namespace {

// Jobs taken one at a time by whichever pass comes first.
struct Backlog {
  std::atomic<int> left;
  bool take() {
    int n = left.load();
    while (n > 0)
      if (left.compare_exchange_weak(n, n - 1)) return true;
    return false;
  }
};

TEST(ClaimLanesTest, ALaneThatFoundNoPlaceTakesJobsAgainWhileTheLoopFindsThem) {
  // Each lane's first pass finds no place for a job (the pool was full for a
  // moment). While the loop's own passes go on finding jobs, the lanes pass
  // again and take their share, rather than leaving the whole backlog to the
  // loop's thread for the rest of the round.
  constexpr int kJobs = 400;
  Backlog backlog{kJobs};
  std::atomic<int> by_lanes{0};
  std::atomic<int> refused{0};
  ClaimLanes lanes(3);
  lanes.run(
      [&] {
        if (refused.fetch_add(1) < 3) return false;
        if (!backlog.take()) return false;
        ++by_lanes;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
      },
      [&] {
        if (!backlog.take()) return false;
        // Slower until a lane has taken one, so that a busy machine's lanes
        // have their turn before the backlog is gone.
        std::this_thread::sleep_for(std::chrono::microseconds(by_lanes.load() ? 200 : 2000));
        return true;
      });
  EXPECT_EQ(backlog.left.load(), 0);
  EXPECT_GT(by_lanes.load(), 0);
}

TEST(ClaimLanesTest, TheLoopsThreadTakesJobsAgainAfterAPassThatFoundNone) {
  // The loop's own first pass finds nothing (its scan met only rows the
  // lanes' claims had locked) while jobs wait: it passes again once a lane
  // finds one, so the backlog goes on being claimed on every thread.
  constexpr int kJobs = 400;
  Backlog backlog{kJobs};
  std::atomic<int> by_own{0};
  std::atomic<int> by_lanes{0};
  bool first = true;
  ClaimLanes lanes(2);
  lanes.run(
      [&] {
        if (!backlog.take()) return false;
        ++by_lanes;
        // Slower until the loop's thread has taken one again.
        std::this_thread::sleep_for(std::chrono::microseconds(by_own.load() ? 200 : 2000));
        return true;
      },
      [&] {
        if (std::exchange(first, false)) return false;
        if (!backlog.take()) return false;
        ++by_own;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        return true;
      });
  EXPECT_EQ(backlog.left.load(), 0);
  EXPECT_EQ(by_own.load() + by_lanes.load(), kJobs);
  EXPECT_GT(by_own.load(), 0);
}

TEST(ClaimLanesTest, ARoundEndsOnceEveryPassFindsNothing) {
  // Lanes that still find jobs after the loop's own pass found none finish
  // them before the round ends; the next round starts the lanes again. Every
  // job is taken once, and each round returns.
  ClaimLanes lanes(2);
  for (int round = 0; round < 20; ++round) {
    Backlog backlog{50};
    std::atomic<int> taken{0};
    const auto pass = [&] {
      if (!backlog.take()) return false;
      ++taken;
      return true;
    };
    lanes.run(pass, [] { return false; });
    EXPECT_EQ(backlog.left.load(), 0) << round;
    EXPECT_EQ(taken.load(), 50) << round;
    lanes.run(pass, pass);
    EXPECT_EQ(taken.load(), 50) << round;
  }
}

TEST(ClaimLanesTest, WithoutLanesTheLoopPassesAlone) {
  ClaimLanes lanes(0);
  Backlog backlog{10};
  int passes = 0;
  lanes.run([]() -> bool { ADD_FAILURE() << "a lane passed"; return false; },
            [&] {
              ++passes;
              return backlog.take();
            });
  EXPECT_EQ(passes, 11);
}

}  // namespace
}  // namespace kestal::scheduler
