// Node operations of every workflow-store backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "store_backends.hpp"
#include "store_helpers.hpp"

namespace kestal::testing {
namespace {

using workflow::WorkflowNode;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowStore;
using Status = WorkflowNodeStatus;

// Gives each test a store without a namespace and one stored run with no nodes. Tests add the
// nodes they need to `run_`, so the cases of a table share that run and need distinct node names.
class StoreNodes : public StoreConformanceTest {
 protected:
  // A run of a store without a namespace and its node "n", prepared by `setup`.
  void SetUp() override {
    StoreConformanceTest::SetUp();
    // ASSERT and SKIP macros only return from the function they stand in, so a failed or skipped
    // base set-up comes back here. Without this check the lines below would go on to use an
    // environment that may not be ready.
    if (HasFatalFailure() || IsSkipped()) return;
    store_ = env().store(std::nullopt);
    run_ = make_run();
    WF_ASSERT_OK(store_->insert_run(run_));
  }
  // Sees runs of every namespace, so tests also read back through it what a store with a namespace
  // did or failed to do.
  std::shared_ptr<WorkflowStore> store_;
  workflow::WorkflowRun run_;
};

// Sorts the names, so a comparison does not depend on the order in which a backend lists nodes.
// Expected lists must be in byte order too: "p[0][1]" comes before "p[1]".
std::vector<std::string> names_of(std::vector<WorkflowNode> nodes) {
  std::vector<std::string> out;
  for (auto& n : nodes) out.push_back(n.node_name);
  std::sort(out.begin(), out.end());
  return out;
}

// One update of node "n": the node before, the operation, the node after.
struct UpdateCase {
  const char* name;
  // Shapes the node before it is inserted, so a case can start from a state that no sequence of
  // store calls has to produce.
  std::function<void(WorkflowNode&)> before;
  std::function<Result<void>(WorkflowStore&, const std::string& run, const std::string& node)> op;
  std::function<void(WorkflowNode&)> after;  // applied to the node as it was before
};

// Each case stores a node of its own, runs one update and compares the whole node with a
// prediction. The updates check no earlier status: completing a Pending node succeeds, and a
// fan-out count turns a Completed node back to Running.
TEST_P(StoreNodes, SingleNodeUpdatesWriteWhatTheyAreToldWhateverTheStatus) {
  // Backends differ when a node is completed without a hash. The case that starts with result_hash
  // "old" expects it gone where this is true, and still "old" where it is false.
  const bool clears_hash = traits().complete_without_hash_clears_hash;
  const std::vector<UpdateCase> cases = {
      {"job id", [](auto&) {}, [](auto& s, auto& r, auto& n) { return s.set_node_job_id(r, n, "job-7"); },
       [](auto& n) { n.job_id = "job-7"; }},
      {"status", [](auto&) {}, [](auto& s, auto& r, auto& n) { return s.set_node_status(r, n, Status::WaitingApproval); },
       [](auto& n) { n.status = Status::WaitingApproval; }},
      {"status it already has", [](auto& n) { n.status = Status::Skipped; },
       [](auto& s, auto& r, auto& n) { return s.set_node_status(r, n, Status::Skipped); }, [](auto&) {}},
      {"running", [](auto&) {}, [](auto& s, auto& r, auto& n) { return s.set_node_running(r, n, 77); },
       [](auto& n) { n.status = Status::Running; n.started_at = 77; }},
      {"complete with hash", [](auto& n) { n.status = Status::Running; },
       [](auto& s, auto& r, auto& n) { return s.complete_node(r, n, 90, "h1"); },
       [](auto& n) { n.status = Status::Completed; n.completed_at = 90; n.result_hash = "h1"; }},
      {"complete without hash clears or keeps a stored one", [](auto& n) { n.result_hash = "old"; },
       [](auto& s, auto& r, auto& n) { return s.complete_node(r, n, 91, std::nullopt); },
       [clears_hash](auto& n) {
         n.status = Status::Completed;
         n.completed_at = 91;
         if (clears_hash) n.result_hash.reset();
       }},
      {"complete keeps a stored error", [](auto& n) { n.error = "earlier"; },
       [](auto& s, auto& r, auto& n) { return s.complete_node(r, n, 92, "h2"); },
       [](auto& n) { n.status = Status::Completed; n.completed_at = 92; n.result_hash = "h2"; }},
      {"fail keeps completed_at", [](auto& n) { n.completed_at = 5; },
       [](auto& s, auto& r, auto& n) { return s.fail_node(r, n, "boom"); },
       [](auto& n) { n.status = Status::Failed; n.error = "boom"; }},
      {"fan-out count reopens a completed node", [](auto& n) { n.status = Status::Completed; },
       [](auto& s, auto& r, auto& n) { return s.set_node_fan_out_count(r, n, 3); },
       [](auto& n) { n.status = Status::Running; n.fan_out_count = 3; }},
      {"compensation job", [](auto& n) { n.status = Status::Completed; },
       [](auto& s, auto& r, auto& n) { return s.set_node_compensation_job(r, n, "cj", 100); },
       [](auto& n) { n.status = Status::Compensating; n.compensation_job_id = "cj"; n.compensation_started_at = 100; }},
      {"compensated keeps completed_at", [](auto& n) { n.completed_at = 6; },
       [](auto& s, auto& r, auto& n) { return s.set_node_compensated(r, n, 101); },
       [](auto& n) { n.status = Status::Compensated; n.compensation_completed_at = 101; }},
      {"compensation failed writes only the compensation fields",
       [](auto& n) { n.error = "first"; n.completed_at = 7; },
       [](auto& s, auto& r, auto& n) { return s.set_node_compensation_failed(r, n, "undo broke", 102); },
       [](auto& n) {
         // The "first" error and completed_at 7 are left out here on purpose: `expected` keeps
         // them from the node as inserted, so an undo failure written into the ordinary error
         // fields would show as a difference.
         n.status = Status::CompensationFailed;
         n.compensation_error = "undo broke";
         n.compensation_completed_at = 102;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes part of the node name, as in "n-job id", which keeps the cases apart
    // within the shared run.
    auto node = make_node(run_.id, std::string("n-") + c.name);
    c.before(node);
    WF_ASSERT_OK(store_->insert_node(node));
    WF_ASSERT_OK(c.op(*store_, run_.id, node.node_name));
    // Starting from a copy of the inserted node means `after` lists just the fields the update
    // should write. For "fail keeps completed_at" the copy holds 5, `after` sets Failed and
    // "boom", and the 5 must still be there in what the store returns.
    auto expected = node;
    c.after(expected);
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_node(run_.id, node.node_name));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);

    // The same operation on a node the run does not have.
    auto missing = c.op(*store_, run_.id, "ghost");
    // An update must not create the node it fails to find. The kind and the exact text are
    // compared, so each backend has to report a missing node in the same words for each of these
    // operations.
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(missing.error().message(), "node 'ghost' not found in workflow run " + run_.id);
  }
}

TEST_P(StoreNodes, NodeRoundTripsEveryField) {
  auto n = make_node(run_.id, "full", Status::Compensating);
  n.job_id = "j";
  // An empty hash is still a hash: it must come back as an empty string, not as an absent value.
  n.result_hash = "";
  n.fan_out_count = -1;
  // The two ends of the 64-bit range. INT64_MAX has no exact double, so a backend that passed
  // timestamps through floating point would fail here.
  n.started_at = INT64_MIN;
  n.completed_at = INT64_MAX;
  // A line break and quotes show whether the text survives whatever quoting or encoding the
  // backend applies.
  n.error = "e\n\"x\"";
  n.compensation_job_id = "cj";
  // Zero is a present timestamp and must not be read back as a missing one.
  n.compensation_started_at = 0;
  n.compensation_completed_at = 1;
  n.compensation_error = "ce";
  WF_ASSERT_OK(store_->insert_node(n));
  WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_node(run_.id, "full"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, n);
  WF_ASSERT_OK_AND_ASSIGN(auto none, store_->get_node(run_.id, "other"));
  EXPECT_FALSE(none.has_value());
}

TEST_P(StoreNodes, UnknownStoredStatusReadsAsPending) {
  // The node starts as Running, so a Pending result below has to come from reading the replaced
  // text and not from what was inserted.
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "odd", Status::Running)));
  for (const char* text : {"unknown", "Running", ""}) {
    SCOPED_TRACE(text);
    // Writes the raw text through the environment, since the store's own calls take the enum. Even
    // "Running", the enumerator's spelling, must read as Pending.
    WF_ASSERT_OK(env().poke_node_status(run_.id, "odd", text));
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_node(run_.id, "odd"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, Status::Pending);
  }
}

// Children are found by their exact leading bytes: no wildcard, no case folding.
TEST_P(StoreNodes, PrefixListingMatchesExactly) {
  // The names are near misses of each other. In an SQL LIKE pattern "_" matches one character, so
  // "a_b[" would also find "axb[0]"; "%" matches any run of characters, and "[" opens a set in a
  // glob. The two-byte names are a lower-case and an upper-case accented e in UTF-8, which case
  // folding would merge.
  for (const char* name : {"p", "p[0]", "p[1]", "p[0][1]", "P[0]", "a_b[0]", "axb[0]", "a%b[0]", "a%c[0]",
                           "a\\b[0]", "a\\\\b[0]", "\xc3\xa9[0]", "\xc3\x89[0]", "q[0]"})
    WF_ASSERT_OK(store_->insert_node(make_node(run_.id, name)));
  struct Case {
    const char* prefix;
    std::vector<std::string> expected;  // sorted
  };
  const std::vector<Case> cases = {
      {"p[", {"p[0]", "p[0][1]", "p[1]"}},  // grandchildren of a nested fan-out count too
      {"P[", {"P[0]"}},
      {"a_b[", {"a_b[0]"}},
      {"a%b[", {"a%b[0]"}},
      {"a%", {"a%b[0]", "a%c[0]"}},
      {"a\\b[", {"a\\b[0]"}},
      {"\xc3\xa9[", {"\xc3\xa9[0]"}},
      {"p[0][", {"p[0][1]"}},
      {"zz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    WF_ASSERT_OK_AND_ASSIGN(auto nodes, store_->list_nodes_with_prefix(run_.id, c.prefix));
    EXPECT_EQ(names_of(nodes), c.expected);
  }
  // An empty prefix matches every name. The 14 is the length of the name list at the top of this
  // test and must change with it.
  WF_ASSERT_OK_AND_ASSIGN(auto all, store_->list_nodes_with_prefix(run_.id, ""));
  EXPECT_EQ(all.size(), 14U);
}

TEST_P(StoreNodes, ListingsKeepToTheirRun) {
  auto other = make_run();
  WF_ASSERT_OK(store_->insert_run(other));
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "a")));
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "b")));
  // The name would make it a child of "a" if the listing looked at names alone; only its run id
  // keeps it out.
  WF_ASSERT_OK(store_->insert_node(make_node(other.id, "a[0]")));
  WF_ASSERT_OK_AND_ASSIGN(auto mine, store_->list_nodes(run_.id));
  EXPECT_EQ(names_of(mine), (std::vector<std::string>{"a", "b"}));
  WF_ASSERT_OK_AND_ASSIGN(auto children, store_->list_nodes_with_prefix(run_.id, "a["));
  EXPECT_TRUE(children.empty());
}

TEST_P(StoreNodes, InsertNodesStoresAllOrNothing) {
  // Empty: nothing written, no error.
  WF_ASSERT_OK(store_->insert_nodes({}));

  auto taken = make_node(run_.id, "taken");
  WF_ASSERT_OK(store_->insert_node(taken));
  if (traits().duplicate_nodes_refused) {
    // The third collides with a stored node's id: none of the three remains.
    auto third = make_node(run_.id, "c");
    // The clash sits in the last of three nodes, so "a" and "b" may already have been written when
    // it is refused. The backend must then take them back, leaving just "taken".
    third.id = taken.id;
    auto failed = store_->insert_nodes({make_node(run_.id, "a"), make_node(run_.id, "b"), third});
    ASSERT_FALSE(failed.has_value());
    WF_ASSERT_OK_AND_ASSIGN(auto after, store_->list_nodes(run_.id));
    EXPECT_EQ(names_of(after), (std::vector<std::string>{"taken"}));
  }
  // (Where nodes are their keys nothing in a batch of visible runs can be
  // refused; the namespace suite shows a refused run leaving nothing behind.)

  // A batch that goes through is all there; the connection it used is fit for the next call.
  WF_ASSERT_OK(store_->insert_nodes({make_node(run_.id, "x"), make_node(run_.id, "y")}));
  WF_ASSERT_OK_AND_ASSIGN(auto now, store_->list_nodes(run_.id));
  EXPECT_EQ(names_of(now), (std::vector<std::string>{"taken", "x", "y"}));
}

TEST_P(StoreNodes, SecondNodeOfTheSameName) {
  auto first = make_node(run_.id, "dup", Status::Running);
  first.job_id = "j1";
  first.error = "first";
  WF_ASSERT_OK(store_->insert_node(first));
  auto second = make_node(run_.id, "dup", Status::Skipped);
  second.job_id = "j2";
  // The result is kept and judged later because backends may refuse or overwrite. Either way the
  // run must end with one node called "dup", although the two have different ids.
  auto again = store_->insert_node(second);
  WF_ASSERT_OK_AND_ASSIGN(auto nodes, store_->list_nodes(run_.id));
  ASSERT_EQ(nodes.size(), 1U);
  if (traits().duplicate_nodes_refused) {
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(nodes[0], first);
  } else {
    // Written over field by field: the second node's fields, and a field it
    // has no value for kept from the first.
    WF_ASSERT_OK(again);
    // The overwritten node takes the second one's id, Skipped status and "j2". The second has no
    // error, so nothing replaces "first".
    auto expected = second;
    expected.error = "first";
    EXPECT_EQ(nodes[0], expected);
  }
}

TEST_P(StoreNodes, FanOutSuccessAndAStoredError) {
  auto parent = make_node(run_.id, "parent", Status::Running);
  // An error stored while the parent is still running. Finishing with success passes no error, and
  // the backends differ on whether that clears the old text.
  parent.error = "one child retried";
  WF_ASSERT_OK(store_->insert_node(parent));
  WF_ASSERT_OK_AND_ASSIGN(bool changed, store_->finish_fan_out_parent(run_.id, "parent", true, std::nullopt, 9));
  EXPECT_TRUE(changed);
  WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_node(run_.id, "parent"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, Status::Completed);
  EXPECT_EQ(got->completed_at, 9);
  if (traits().fan_out_success_keeps_error) {
    EXPECT_EQ(got->error, "one child retried");
  } else {
    EXPECT_EQ(got->error, std::nullopt);
  }
}

// finish_fan_out_parent from each starting status.
TEST_P(StoreNodes, FanOutParentFinishesOnlyFromAnUnfinishedStatus) {
  // `start`, `succeeded` and `error` go into the call, `changed` is its expected answer, and the
  // `end` fields describe the node afterwards.
  struct Case {
    Status start;
    bool succeeded;
    std::optional<std::string> error;
    bool changed;
    Status end;
    std::optional<std::string> end_error;
    std::optional<std::int64_t> end_completed_at;
  };
  // Completed, Failed, Skipped and CacheHit refuse to change; the other statuses, compensation
  // ones included, do not. Success writes completed_at 500. Failure leaves completed_at empty and
  // stores the given text, or "fan-out child failed" when none is given.
  const std::vector<Case> cases = {
      {Status::Running, true, std::nullopt, true, Status::Completed, std::nullopt, 500},
      {Status::Running, false, std::nullopt, true, Status::Failed, "fan-out child failed", std::nullopt},
      {Status::Pending, false, "two children failed", true, Status::Failed, "two children failed", std::nullopt},
      {Status::Compensating, true, std::nullopt, true, Status::Completed, std::nullopt, 500},
      {Status::Compensated, true, std::nullopt, true, Status::Completed, std::nullopt, 500},
      {Status::CompensationFailed, false, std::nullopt, true, Status::Failed, "fan-out child failed", std::nullopt},
      {Status::WaitingApproval, true, std::nullopt, true, Status::Completed, std::nullopt, 500},
      {Status::Completed, false, std::nullopt, false, Status::Completed, std::nullopt, std::nullopt},
      {Status::Failed, true, std::nullopt, false, Status::Failed, std::nullopt, std::nullopt},
      {Status::Skipped, true, std::nullopt, false, Status::Skipped, std::nullopt, std::nullopt},
      {Status::CacheHit, false, std::nullopt, false, Status::CacheHit, std::nullopt, std::nullopt},
  };
  // Numbering the names keeps the two cases that start from Running from colliding in the shared
  // run.
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "parent" + std::to_string(i++);
    SCOPED_TRACE(name + " from " + std::string(workflow::status_name(c.start)));
    WF_ASSERT_OK(store_->insert_node(make_node(run_.id, name, c.start)));
    WF_ASSERT_OK_AND_ASSIGN(bool changed, store_->finish_fan_out_parent(run_.id, name, c.succeeded, c.error, 500));
    EXPECT_EQ(changed, c.changed);
    WF_ASSERT_OK_AND_ASSIGN(auto got, store_->get_node(run_.id, name));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.end);
    EXPECT_EQ(got->error, c.end_error);
    EXPECT_EQ(got->completed_at, c.end_completed_at);
    // Whatever the first call did, a second one changes nothing.
    WF_ASSERT_OK_AND_ASSIGN(bool again, store_->finish_fan_out_parent(run_.id, name, !c.succeeded, "late", 600));
    // By now the node has a finished status in every case. The second call passes the opposite
    // outcome, "late" and 600, so any write it made would differ from `got`.
    EXPECT_FALSE(again);
    WF_ASSERT_OK_AND_ASSIGN(auto still, store_->get_node(run_.id, name));
    EXPECT_EQ(still, got);
  }
  // A missing parent gives false without an error, unlike the single-node updates, which fail for
  // a node they cannot find.
  WF_ASSERT_OK_AND_ASSIGN(bool missing, store_->finish_fan_out_parent(run_.id, "nobody", true, std::nullopt, 1));
  EXPECT_FALSE(missing);
}

// Each claim writes only into a node that has not been claimed its way yet;
// the other way of claiming does not stand in its way.
TEST_P(StoreNodes, ClaimsTakeAnUnclaimedNodeOnce) {
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "deferred")));
  WF_ASSERT_OK_AND_ASSIGN(bool linked, store_->claim_node_job(run_.id, "deferred", "job-1"));
  EXPECT_TRUE(linked);
  WF_ASSERT_OK_AND_ASSIGN(bool again, store_->claim_node_job(run_.id, "deferred", "job-2"));
  EXPECT_FALSE(again);
  WF_ASSERT_OK_AND_ASSIGN(auto node, store_->get_node(run_.id, "deferred"));
  ASSERT_TRUE(node.has_value());
  // The first job stays. Linking a job leaves the status at Pending, whereas claiming a fan-out
  // also moves the node to Running.
  EXPECT_EQ(node->job_id, "job-1");
  EXPECT_EQ(node->status, Status::Pending);
  EXPECT_EQ(node->fan_out_count, std::nullopt);

  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "fan")));
  WF_ASSERT_OK_AND_ASSIGN(bool expanded, store_->claim_fan_out(run_.id, "fan", 3));
  EXPECT_TRUE(expanded);
  WF_ASSERT_OK_AND_ASSIGN(bool twice, store_->claim_fan_out(run_.id, "fan", 5));
  EXPECT_FALSE(twice);
  WF_ASSERT_OK_AND_ASSIGN(auto fan, store_->get_node(run_.id, "fan"));
  ASSERT_TRUE(fan.has_value());
  EXPECT_EQ(fan->fan_out_count, 3);
  EXPECT_EQ(fan->status, Status::Running);
  EXPECT_EQ(fan->job_id, std::nullopt);
  // An empty fan-out is claimed too: a count of 0 is a count.
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "empty")));
  WF_ASSERT_OK_AND_ASSIGN(bool zero, store_->claim_fan_out(run_.id, "empty", 0));
  // A backend that took 0 to mean "no count yet" would let the second claim through and replace
  // the 0 with 2.
  EXPECT_TRUE(zero);
  WF_ASSERT_OK_AND_ASSIGN(bool after_zero, store_->claim_fan_out(run_.id, "empty", 2));
  EXPECT_FALSE(after_zero);

  // A missing node is not claimed, nor created.
  WF_ASSERT_OK_AND_ASSIGN(bool missing_job, store_->claim_node_job(run_.id, "nobody", "job-3"));
  WF_ASSERT_OK_AND_ASSIGN(bool missing_fan, store_->claim_fan_out(run_.id, "nobody", 1));
  EXPECT_FALSE(missing_job || missing_fan);
  // Answering false is not enough: a backend that writes fields by key could leave a partial node
  // behind, so the absence is checked too.
  WF_ASSERT_OK_AND_ASSIGN(auto nobody, store_->get_node(run_.id, "nobody"));
  EXPECT_EQ(nobody, std::nullopt);
  // A run of another namespace is out of sight.
  auto elsewhere = env().store("elsewhere");
  // This node is unclaimed, so a claim on it could succeed. The false answers below therefore come
  // from the namespace, and they are plain answers, not errors.
  WF_ASSERT_OK(store_->insert_node(make_node(run_.id, "foreign")));
  WF_ASSERT_OK_AND_ASSIGN(bool foreign_job, elsewhere->claim_node_job(run_.id, "foreign", "job-4"));
  WF_ASSERT_OK_AND_ASSIGN(bool foreign_fan, elsewhere->claim_fan_out(run_.id, "foreign", 1));
  EXPECT_FALSE(foreign_job || foreign_fan);
  WF_ASSERT_OK_AND_ASSIGN(auto foreign, store_->get_node(run_.id, "foreign"));
  ASSERT_TRUE(foreign.has_value());
  // Read through the store without a namespace, which can see the run, to show that the refused
  // claims wrote nothing.
  EXPECT_EQ(foreign->job_id, std::nullopt);
  EXPECT_EQ(foreign->fan_out_count, std::nullopt);
}

KESTAL_ALL_STORE_BACKENDS(StoreNodes);

}  // namespace
}  // namespace kestal::testing
