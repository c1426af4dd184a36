// Namespace confinement of every workflow-store backend: each operation run by
// a store with namespace "a" against a run written by a store with namespace
// "b" (or with none), and the same operation from a store without a namespace.
#include <gtest/gtest.h>

#include <functional>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowRun;
using workflow::WorkflowState;
using workflow::WorkflowStore;

class StoreNamespaces : public StoreConformanceTest {};

// What an operation gives when the run is out of sight, and what it does when
// the run is in sight. `check` runs after the operation, through a store
// without a namespace, and says whether the run and its node "n" show the
// operation's effect.
struct Case {
  const char* name;
  std::function<Result<std::string>(WorkflowStore&, const WorkflowRun&)> op;  // a short text of the outcome
  std::string hidden;   // the outcome text when the run is not visible ({run} = run id)
  std::function<bool(WorkflowStore&, const WorkflowRun&)> changed;
};

std::string fill(std::string text, const std::string& run_id) {
  const std::string key = "{run}";
  for (auto p = text.find(key); p != std::string::npos; p = text.find(key)) text.replace(p, key.size(), run_id);
  return text;
}

template <class T>
Result<std::string> outcome(Result<T> r, std::function<std::string(const T&)> show) {
  if (!r) return "error: " + r.error().message();
  return show(*r);
}
Result<std::string> outcome(Result<void> r) {
  if (!r) return "error: " + r.error().message();
  return std::string("ok");
}

bool node_status_is(WorkflowStore& s, const WorkflowRun& run, WorkflowNodeStatus st) {
  auto n = s.get_node(run.id, "n");
  return n && *n && (*n)->status == st;
}

std::vector<Case> cases() {
  using Opt = std::optional<workflow::WorkflowNode>;
  using Nodes = std::vector<workflow::WorkflowNode>;
  return {
      {"get_run",
       [](auto& s, auto& r) {
         return outcome<std::optional<WorkflowRun>>(s.get_run(r.id), [](auto& v) { return v ? "found" : "none"; });
       },
       "none", nullptr},
      {"list_runs",
       [](auto& s, auto&) {
         return outcome<std::vector<WorkflowRun>>(s.list_runs(std::nullopt, std::nullopt, 10, 0),
                                                  [](auto& v) { return std::to_string(v.size()) + " runs"; });
       },
       "0 runs", nullptr},
      {"list_runs_after",
       [](auto& s, auto&) {
         return outcome<std::vector<WorkflowRun>>(s.list_runs_after(std::nullopt, std::nullopt, 10, std::nullopt),
                                                  [](auto& v) { return std::to_string(v.size()) + " runs"; });
       },
       "0 runs", nullptr},
      {"set_run_state", [](auto& s, auto& r) { return outcome(s.set_run_state(r.id, WorkflowState::Cancelled, "x")); },
       "ok",
       [](auto& s, auto& r) {
         auto got = s.get_run(r.id);
         return got && *got && (*got)->state == WorkflowState::Cancelled;
       }},
      {"set_run_completed_at", [](auto& s, auto& r) { return outcome(s.set_run_completed_at(r.id, 77)); }, "ok",
       [](auto& s, auto& r) {
         auto got = s.get_run(r.id);
         return got && *got && (*got)->completed_at == 77;
       }},
      {"get_node",
       [](auto& s, auto& r) { return outcome<Opt>(s.get_node(r.id, "n"), [](auto& v) { return v ? "found" : "none"; }); },
       "none", nullptr},
      {"list_nodes",
       [](auto& s, auto& r) {
         return outcome<Nodes>(s.list_nodes(r.id), [](auto& v) { return std::to_string(v.size()) + " nodes"; });
       },
       "0 nodes", nullptr},
      {"list_nodes_with_prefix",
       [](auto& s, auto& r) {
         return outcome<Nodes>(s.list_nodes_with_prefix(r.id, "n"),
                               [](auto& v) { return std::to_string(v.size()) + " nodes"; });
       },
       "0 nodes", nullptr},
      {"insert_node", [](auto& s, auto& r) { return outcome(s.insert_node(make_node(r.id, "extra"))); },
       "error: workflow run not found: {run}",
       [](auto& s, auto& r) {
         auto n = s.get_node(r.id, "extra");
         return n && n->has_value();
       }},
      {"insert_nodes", [](auto& s, auto& r) { return outcome(s.insert_nodes({make_node(r.id, "extra")})); },
       "error: workflow run not found: {run}",
       [](auto& s, auto& r) {
         auto n = s.get_node(r.id, "extra");
         return n && n->has_value();
       }},
      {"fail_node", [](auto& s, auto& r) { return outcome(s.fail_node(r.id, "n", "boom")); },
       "error: node 'n' not found in workflow run {run}",
       [](auto& s, auto& r) { return node_status_is(s, r, WorkflowNodeStatus::Failed); }},
      {"set_node_status", [](auto& s, auto& r) { return outcome(s.set_node_status(r.id, "n", WorkflowNodeStatus::Skipped)); },
       "error: node 'n' not found in workflow run {run}",
       [](auto& s, auto& r) { return node_status_is(s, r, WorkflowNodeStatus::Skipped); }},
      {"finish_fan_out_parent",
       [](auto& s, auto& r) {
         return outcome<bool>(s.finish_fan_out_parent(r.id, "n", true, std::nullopt, 5),
                              [](auto& v) { return v ? std::string("true") : std::string("false"); });
       },
       "false", [](auto& s, auto& r) { return node_status_is(s, r, WorkflowNodeStatus::Completed); }},
      {"insert_run with this parent",
       [](auto& s, auto& r) {
         auto child = make_run(2000);
         child.parent_run_id = r.id;
         return outcome(s.insert_run(child));
       },
       "error: parent workflow run not found: {run}",
       [](auto& s, auto& r) {
         auto kids = s.list_child_runs(r.id);
         return kids && kids->size() == 1;
       }},
  };
}

TEST_P(StoreNamespaces, OtherNamespacesAreOutOfSight) {
  auto in_a = env().store("a");
  auto all = env().store(std::nullopt);
  for (std::optional<std::string> owner : {std::optional<std::string>("b"), std::optional<std::string>()}) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(std::string(c.name) + " on a run of " + owner.value_or("no namespace"));
      auto writer = env().store(owner);
      auto run = make_run(1000);
      WF_ASSERT_OK(writer->insert_run(run));
      WF_ASSERT_OK(writer->insert_node(make_node(run.id, "n")));

      WF_ASSERT_OK_AND_ASSIGN(auto hidden, c.op(*in_a, run));
      EXPECT_EQ(hidden, fill(c.hidden, run.id));
      if (c.changed) {
        EXPECT_FALSE(c.changed(*all, run)) << "the run was changed through another namespace";
      }
      // Clean up the listing cases' view: each case sees only its own run.
      WF_ASSERT_OK(all->set_run_state(run.id, WorkflowState::Completed, std::nullopt));
      WF_ASSERT_OK(all->set_run_completed_at(run.id, 0));
    }
  }
}

TEST_P(StoreNamespaces, AStoreWithoutNamespaceSeesAndChangesEveryRun) {
  auto all = env().store(std::nullopt);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    auto writer = env().store("b");
    auto run = make_run(1000);
    WF_ASSERT_OK(writer->insert_run(run));
    WF_ASSERT_OK(writer->insert_node(make_node(run.id, "n")));
    WF_ASSERT_OK_AND_ASSIGN(auto seen, c.op(*all, run));
    // The silent updates answer "ok" either way; their effect tells.
    if (c.hidden != "ok") {
      EXPECT_NE(seen, fill(c.hidden, run.id));
    }
    EXPECT_FALSE(seen.starts_with("error")) << seen;
    if (c.changed) {
      EXPECT_TRUE(c.changed(*all, run));
    }
  }
}

TEST_P(StoreNamespaces, OwnNamespaceIsInSightAndWrittenBesideTheRun) {
  auto in_a = env().store("a");
  auto run = make_run(1000);
  WF_ASSERT_OK(in_a->insert_run(run));
  WF_ASSERT_OK(in_a->insert_node(make_node(run.id, "n")));
  WF_ASSERT_OK_AND_ASSIGN(auto got, in_a->get_run(run.id));
  EXPECT_TRUE(got.has_value());
  WF_ASSERT_OK(in_a->fail_node(run.id, "n", "boom"));
  // A second store of the same namespace sees it; another namespace does not.
  WF_ASSERT_OK_AND_ASSIGN(auto twin, env().store("a")->list_runs(std::nullopt, std::nullopt, 10, 0));
  EXPECT_EQ(twin.size(), 1U);
  WF_ASSERT_OK_AND_ASSIGN(auto other, env().store("b")->list_runs(std::nullopt, std::nullopt, 10, 0));
  EXPECT_TRUE(other.empty());
  // A child may name a parent of its own namespace.
  auto child = make_run(1001);
  child.parent_run_id = run.id;
  WF_ASSERT_OK(in_a->insert_run(child));
  WF_ASSERT_OK_AND_ASSIGN(auto kids, in_a->list_child_runs(run.id));
  EXPECT_EQ(kids.size(), 1U);
}

TEST_P(StoreNamespaces, InsertNodesChecksEveryRunBeforeWritingAny) {
  auto in_a = env().store("a");
  auto mine = make_run(1);
  WF_ASSERT_OK(in_a->insert_run(mine));
  auto theirs = make_run(2);
  WF_ASSERT_OK(env().store("b")->insert_run(theirs));
  auto r = in_a->insert_nodes({make_node(mine.id, "x"), make_node(theirs.id, "y"), make_node(mine.id, "z")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "workflow run not found: " + theirs.id);
  WF_ASSERT_OK_AND_ASSIGN(auto nodes, in_a->list_nodes(mine.id));
  EXPECT_TRUE(nodes.empty());
}

TEST_P(StoreNamespaces, WithoutNamespaceNodesOfAMissingRunAreNotLookedFor) {
  // Nothing ties a node to an existing run when no namespace asks for one.
  // (Its run id has the form of run ids: on Redis no other text names a node.)
  const std::string missing_run = "00000000-0000-4000-8000-00000000beef";
  auto all = env().store(std::nullopt);
  WF_ASSERT_OK(all->insert_node(make_node(missing_run, "n")));
  WF_ASSERT_OK_AND_ASSIGN(auto got, all->get_node(missing_run, "n"));
  EXPECT_TRUE(got.has_value());
  auto orphan = make_run(1);
  orphan.parent_run_id = "no-such-parent";
  WF_ASSERT_OK(all->insert_run(orphan));

  // With a namespace, a run that does not exist is as invisible as a foreign one.
  auto in_a = env().store("a");
  auto r = in_a->insert_node(make_node("no-such-run", "n"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "workflow run not found: no-such-run");
  auto child = make_run(2);
  child.parent_run_id = "no-such-parent";
  auto c = in_a->insert_run(child);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "parent workflow run not found: no-such-parent");
}

KESTAL_ALL_STORE_BACKENDS(StoreNamespaces);

}  // namespace
}  // namespace kestal::testing
