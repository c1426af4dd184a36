// Concurrent callers finishing one fan-out parent, or claiming one node: exactly
// one wins.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <thread>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowNodeStatus;

class StoreFanOutRace : public StoreConformanceTest {};

TEST_P(StoreFanOutRace, ExactlyOneCallerFinishesTheParent) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  auto setup = env().store("ns");
  auto run = make_run();
  WF_ASSERT_OK(setup->insert_run(run));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string parent = "parent" + std::to_string(round);
    WF_ASSERT_OK(setup->insert_node(make_node(run.id, parent, WorkflowNodeStatus::Running)));

    std::barrier start(kThreads);
    std::array<std::optional<Result<bool>>, kThreads> results;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto store = env().store("ns");  // separate handles, separate connections
        start.arrive_and_wait();
        // Half report success, half failure: the node must carry the winner's outcome.
        results[t] = store->finish_fan_out_parent(run.id, parent, t % 2 == 0,
                                                  t % 2 == 0 ? std::nullopt : std::optional<std::string_view>("lost"),
                                                  1000 + t);
      });
    }
    for (auto& th : threads) th.join();

    int winners = 0;
    int winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_TRUE(results[t]->has_value()) << results[t]->error().message();
      if (**results[t]) {
        ++winners;
        winner = t;
      }
    }
    ASSERT_EQ(winners, 1);
    WF_ASSERT_OK_AND_ASSIGN(auto node, setup->get_node(run.id, parent));
    ASSERT_TRUE(node.has_value());
    if (winner % 2 == 0) {
      EXPECT_EQ(node->status, WorkflowNodeStatus::Completed);
      EXPECT_EQ(node->completed_at, 1000 + winner);
      EXPECT_EQ(node->error, std::nullopt);
    } else {
      EXPECT_EQ(node->status, WorkflowNodeStatus::Failed);
      EXPECT_EQ(node->error, "lost");
      EXPECT_EQ(node->completed_at, std::nullopt);
    }
  }
}

KESTAL_ALL_STORE_BACKENDS(StoreFanOutRace);

class StoreClaimRace : public StoreConformanceTest {};

// Trackers in several workers that find one node due at the same instant:
// exactly one starts its job, or expands its fan-out.
TEST_P(StoreClaimRace, ExactlyOneCallerClaimsTheNode) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  auto setup = env().store("ns");
  auto run = make_run();
  WF_ASSERT_OK(setup->insert_run(run));

  for (const bool fan_out : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = (fan_out ? "fan" : "deferred") + std::to_string(round);
      SCOPED_TRACE(name);
      WF_ASSERT_OK(setup->insert_node(make_node(run.id, name)));

      std::barrier start(kThreads);
      std::array<std::optional<Result<bool>>, kThreads> results;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          auto store = env().store("ns");  // separate handles, separate connections
          start.arrive_and_wait();
          results[t] = fan_out ? store->claim_fan_out(run.id, name, 10 + t)
                               : store->claim_node_job(run.id, name, "job-" + std::to_string(t));
        });
      }
      for (auto& th : threads) th.join();

      int winners = 0;
      int winner = -1;
      for (int t = 0; t < kThreads; ++t) {
        ASSERT_TRUE(results[t]->has_value()) << results[t]->error().message();
        if (**results[t]) {
          ++winners;
          winner = t;
        }
      }
      ASSERT_EQ(winners, 1);
      WF_ASSERT_OK_AND_ASSIGN(auto node, setup->get_node(run.id, name));
      ASSERT_TRUE(node.has_value());
      if (fan_out)
        EXPECT_EQ(node->fan_out_count, 10 + winner);
      else
        EXPECT_EQ(node->job_id, "job-" + std::to_string(winner));
    }
  }
}

KESTAL_ALL_STORE_BACKENDS(StoreClaimRace);

}  // namespace
}  // namespace kestal::testing
