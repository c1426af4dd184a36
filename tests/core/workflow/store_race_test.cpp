// Concurrent callers finishing one fan-out parent, or claiming one node: exactly
// one wins.
#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowStore;

constexpr int kThreads = 4;
constexpr int kRounds = 25;

// Runs `call(store, t)` for t = 0..kThreads-1 at once, each over a store handle
// of its own (so on connections of its own), and gives the caller that
// answered true; -1, with the test failed, unless exactly one did.
int only_winner(StoreEnv& env, const std::function<Result<bool>(WorkflowStore&, int)>& call) {
  std::barrier start(kThreads);
  std::array<std::optional<Result<bool>>, kThreads> results;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto store = env.store("ns");
      start.arrive_and_wait();
      results[t] = call(*store, t);
    });
  }
  for (auto& th : threads) th.join();
  int winners = 0;
  int winner = -1;
  for (int t = 0; t < kThreads; ++t) {
    if (!results[t]->has_value()) {
      ADD_FAILURE() << results[t]->error().message();
      return -1;
    }
    if (**results[t]) {
      ++winners;
      winner = t;
    }
  }
  if (winners != 1) {
    ADD_FAILURE() << winners << " callers won";
    return -1;
  }
  return winner;
}

class StoreFanOutRace : public StoreConformanceTest {};

TEST_P(StoreFanOutRace, ExactlyOneCallerFinishesTheParent) {
  auto setup = env().store("ns");
  auto run = make_run();
  WF_ASSERT_OK(setup->insert_run(run));

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string parent = "parent" + std::to_string(round);
    WF_ASSERT_OK(setup->insert_node(make_node(run.id, parent, WorkflowNodeStatus::Running)));
    // Half report success, half failure: the node must carry the winner's outcome.
    const int winner = only_winner(env(), [&](WorkflowStore& store, int t) {
      return store.finish_fan_out_parent(run.id, parent, t % 2 == 0,
                                         t % 2 == 0 ? std::nullopt : std::optional<std::string_view>("lost"),
                                         1000 + t);
    });
    ASSERT_GE(winner, 0);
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
  auto setup = env().store("ns");
  auto run = make_run();
  WF_ASSERT_OK(setup->insert_run(run));

  for (const bool fan_out : {false, true}) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = (fan_out ? "fan" : "deferred") + std::to_string(round);
      SCOPED_TRACE(name);
      WF_ASSERT_OK(setup->insert_node(make_node(run.id, name)));
      const int winner = only_winner(env(), [&](WorkflowStore& store, int t) {
        return fan_out ? store.claim_fan_out(run.id, name, 10 + t)
                       : store.claim_node_job(run.id, name, "job-" + std::to_string(t));
      });
      ASSERT_GE(winner, 0);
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
