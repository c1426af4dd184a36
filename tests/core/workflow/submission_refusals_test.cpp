// What the stores refuse in a workflow submission, a fan-out or a deferred
// job is refused before the first write: a refused call leaves no row and no
// key behind, and the same call with the value corrected is then accepted (a
// submission under the same name and version, whose definition a refused one
// would otherwise have taken with its other graph).
//
// PostgreSQL text cannot hold a NUL byte; SQLite and Redis keep such text as
// given, so on them the NUL cases show that nothing is refused that the store
// would keep. A parent run out of the store's sight is refused on every store.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_fixtures.hpp"
#include "kestal/common/json.hpp"
#include "kestal/storage/redis/link.hpp"
#include "kestal/workflow/engine.hpp"
#include "kestal/workflow/redis_store.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "kestal/workflow/submission.hpp"

namespace kestal::testing {
namespace {

using workflow::JobSpec;
using workflow::StepMetadata;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowState;
using workflow::WorkflowStore;
using workflow::WorkflowSubmission;

using namespace std::string_literals;

constexpr std::string_view kNulRefused = "config error: text for PostgreSQL cannot contain a NUL byte ";

std::string json_text(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The step names of the submission every case starts from: `first`, then
// `second` after it, `deferred` (deferred) after `first`, and `cached` (a
// cache hit).
struct StepNames {
  std::string first = "a";
  std::string second = "b";
  std::string deferred = "d";
  std::string cached = "c";
};

StepMetadata step(std::string task) {
  StepMetadata m;
  m.task_name = std::move(task);
  return m;
}

WorkflowSubmission submission(const StepNames& n) {
  WorkflowSubmission sub;
  sub.name = "refusals";
  sub.version = 1;
  const std::string dag = fmt::format(
      R"({{"nodes":[{{"name":{0}}},{{"name":{1}}},{{"name":{2}}},{{"name":{3}}}],)"
      R"("edges":[{{"from":{0},"to":{1},"weight":1.0}},{{"from":{0},"to":{2},"weight":1.0}}]}})",
      json_text(n.first), json_text(n.second), json_text(n.deferred), json_text(n.cached));
  sub.dag_bytes.assign(dag.begin(), dag.end());
  sub.step_metadata.insert_or_assign(n.first, step("t.first"));
  sub.step_metadata.insert_or_assign(n.second, step("t.second"));
  sub.step_metadata.insert_or_assign(n.deferred, step("t.deferred"));
  sub.node_payloads.insert_or_assign(n.first, Bytes{1});
  sub.node_payloads.insert_or_assign(n.second, Bytes{2});
  sub.deferred.insert(n.deferred);
  sub.cache_hits.insert_or_assign(n.cached, "hash-c");
  sub.params_json = R"({"n":1})";
  return sub;
}

class SubmissionRefusalTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = open_store(std::nullopt);
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    store_.reset();
    BackendTest::TearDown();
  }

  // A workflow store on the queue storage's database (key space) with the
  // given namespace.
  std::shared_ptr<WorkflowStore> open_store(std::optional<std::string> ns) {
    if (auto* db = sqlite_db()) return open_sql(db->pool(), std::move(ns));
    if (auto* db = postgres_db()) return open_sql(db->pool(), std::move(ns));
    auto link = storage::redis::RedisLink::open(redis_space()->url(), redis_space()->prefix());
    EXPECT_TRUE(link) << link.error().message();
    return link ? workflow::redis_workflow_store(*link, std::move(ns)) : nullptr;
  }

  // Everything a workflow call could write: the row counts of the workflow
  // tables and of the jobs, or every key of the test's key space with its
  // serialized value.
  using Snapshot = std::map<std::string, std::string>;
  Snapshot written() {
    Snapshot out;
    if (is_redis()) {
      auto& raw = redis_space()->raw();
      std::string cursor = "0";
      for (int page = 0; page < 1000; ++page) {
        auto r = raw.cmd({"SCAN", cursor, "MATCH", redis_space()->prefix() + "*", "COUNT", "1000"});
        EXPECT_EQ(r.elements.size(), 2u);
        if (r.elements.size() != 2) break;
        for (const auto& k : r.elements[1].elements) out[k.text] = raw.cmd({"DUMP", k.text}).text;
        cursor = r.elements[0].text;
        if (cursor == "0") break;
      }
      return out;
    }
    auto c = raw_conn();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return out;
    for (const char* table : {"workflow_definitions", "workflow_runs", "workflow_nodes", "jobs", "job_dependencies"}) {
      auto rows = c->query(sql::Statement{fmt::format("SELECT count(*) FROM {}", table), {}, false});
      EXPECT_TRUE(rows) << rows.error().message();
      if (!rows || rows->empty()) continue;
      auto n = (*rows)[0].i64(0);
      EXPECT_TRUE(n) << n.error().message();
      out[table] = std::to_string(n.value_or(-1));
    }
    return out;
  }

  // What differs from `before`: the tables whose count changed, the keys
  // added, removed or rewritten.
  std::vector<std::string> changed_since(const Snapshot& before) {
    const Snapshot now = written();
    std::vector<std::string> out;
    for (const auto& [name, value] : now) {
      auto was = before.find(name);
      if (was == before.end()) out.push_back("added " + name);
      else if (was->second != value)
        out.push_back(is_redis() ? "rewritten " + name : name + ": " + was->second + " -> " + value);
    }
    for (const auto& [name, value] : before)
      if (!now.contains(name)) out.push_back("removed " + name);
    return out;
  }

  // The submission is accepted: its run is running, every step has its node,
  // and the jobs of the ordinary steps wait in the queue.
  void expect_accepted(const WorkflowSubmission& sub, WorkflowStore& store) {
    auto done = workflow::submit_workflow(storage(), store, sub);
    ASSERT_TRUE(done) << done.error().error.message();
    auto run = store.get_run(done->run_id);
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->state, WorkflowState::Running);
    auto nodes = store.list_nodes(done->run_id);
    ASSERT_TRUE(nodes) << nodes.error().message();
    EXPECT_EQ(nodes->size(), 4u);
    int jobs = 0;
    for (const auto& n : *nodes) {
      if (!n.job_id) continue;
      auto job = storage().get_job(*n.job_id, sub.ns);
      ASSERT_TRUE(job && *job) << "no job " << *n.job_id;
      EXPECT_EQ((*job)->status, JobStatus::Pending);
      ++jobs;
    }
    EXPECT_EQ(jobs, 2);
  }

  // A fan-out of `children` under the deferred step "d" with `spec`, and
  // (unless `fan_out_only`) its deferred job, are refused with `message`
  // before anything is written: "d" stays pending, unclaimed.
  void expect_refused_before_the_claim(const std::string& run_id, const std::vector<std::string>& children,
                                       const JobSpec& spec, const std::string& message, bool fan_out_only) {
    const std::vector<Bytes> payloads(children.size(), Bytes{1});
    const auto before = written();
    auto fanned = workflow::expand_fan_out(storage(), *store_, run_id, "d", children, payloads, spec);
    ASSERT_FALSE(fanned);
    EXPECT_EQ(fanned.error().message(), message);
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    if (!fan_out_only) {
      auto deferred = workflow::create_deferred_job(storage(), *store_, run_id, "d", Bytes{3}, spec);
      ASSERT_FALSE(deferred);
      EXPECT_EQ(deferred.error().message(), message);
      EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    }
    auto node = store_->get_node(run_id, "d");
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->status, WorkflowNodeStatus::Pending);
    EXPECT_EQ((*node)->fan_out_count, std::nullopt);
    EXPECT_EQ((*node)->job_id, std::nullopt);
  }

  std::shared_ptr<WorkflowStore> store_;

 private:
  template <class Pool>
  static std::shared_ptr<WorkflowStore> open_sql(const std::shared_ptr<Pool>& pool, std::optional<std::string> ns) {
    auto opened = workflow::SqlWorkflowStore::open(pool, std::move(ns));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : nullptr;
  }
};

struct TextCase {
  const char* name;
  // Turns the good step names and submission into the refused ones.
  std::function<void(StepNames&)> names;
  std::function<void(WorkflowSubmission&)> values;
  // What PostgreSQL's refusal names, after the common text.
  std::string refused;
};

const std::vector<TextCase>& text_cases() {
  static const std::vector<TextCase> cases = {
      {"StepName", [](StepNames& n) { n.first = "a\0x"s; }, nullptr, "(name of step 'a\\x00x')"},
      {"DeferredStepName", [](StepNames& n) { n.deferred = "d\0"s; }, nullptr, "(name of step 'd\\x00')"},
      {"CacheHitStepName", [](StepNames& n) { n.cached = "\0c"s; }, nullptr, "(name of step '\\x00c')"},
      {"CacheHitResultHash", nullptr, [](WorkflowSubmission& s) { s.cache_hits["c"] = "h\0"s; },
       "(result hash of step 'c')"},
      {"TaskName", nullptr, [](WorkflowSubmission& s) { s.step_metadata["b"].task_name = "t.b\0"s; },
       "(task name of step 'b')"},
      {"StepQueue", nullptr, [](WorkflowSubmission& s) { s.step_metadata["b"].queue = "q\0z"s; },
       "(queue of step 'b')"},
      {"DefaultQueue", nullptr, [](WorkflowSubmission& s) { s.queue_default = "wq\0"s; }, "(queue of step 'a')"},
      // Its job is made later from the same metadata.
      {"DeferredStepTaskName", nullptr, [](WorkflowSubmission& s) { s.step_metadata["d"].task_name = "t.d\0"s; },
       "(task name of step 'd')"},
      {"DeferredStepQueue", nullptr, [](WorkflowSubmission& s) { s.step_metadata["d"].queue = "\0"s; },
       "(queue of step 'd')"},
      {"WorkflowName", nullptr, [](WorkflowSubmission& s) { s.name.push_back('\0'); }, "(workflow name)"},
      {"Params", nullptr, [](WorkflowSubmission& s) { s.params_json = "{\"n\":1}\0"s; }, "(run params)"},
      {"ParentRunId", nullptr, [](WorkflowSubmission& s) { s.parent_run_id = "run\0"s; }, "(parent run id)"},
      {"ParentNodeName", nullptr, [](WorkflowSubmission& s) { s.parent_node_name = "p\0"s; },
       "(parent node name)"},
      {"Namespace", nullptr, [](WorkflowSubmission& s) { s.ns = "tenant\0"s; }, "(namespace)"},
  };
  return cases;
}

TEST_P(SubmissionRefusalTest, TextTheStoreCannotHoldIsRefusedBeforeAnythingIsWritten) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.name);
    WorkflowSubmission corrected = submission(StepNames{});
    corrected.name = std::string("refusals-") + c.name;
    StepNames names;
    if (c.names) c.names(names);
    WorkflowSubmission refused = submission(names);
    refused.name = corrected.name;
    if (c.values) c.values(refused);

    const auto before = written();
    if (is_postgres()) {
      auto done = workflow::submit_workflow(storage(), *store_, refused);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().error.message(), std::string(kNulRefused) + c.refused);
      EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    } else {
      // The store keeps the text as given: nothing to refuse. (Another
      // version, so that the corrected graph below is a first submission.)
      refused.version = 2;
      auto done = workflow::submit_workflow(storage(), *store_, refused);
      ASSERT_TRUE(done) << done.error().error.message();
    }
    // The same submission with the text corrected, under the same name and
    // version: a refused one left no definition for it to differ from.
    expect_accepted(corrected, *store_);
    if (HasFatalFailure()) return;
  }
}

TEST_P(SubmissionRefusalTest, ParentRunOutOfSightIsRefusedBeforeAnythingIsWritten) {
  auto tenant_a = open_store("tenant-a");
  auto tenant_b = open_store("tenant-b");
  ASSERT_TRUE(tenant_a && tenant_b);
  WorkflowSubmission parent_sub = submission(StepNames{});
  parent_sub.name = "parent";
  parent_sub.ns = "tenant-a";
  auto parent = workflow::submit_workflow(storage(), *tenant_a, parent_sub);
  ASSERT_TRUE(parent) << parent.error().error.message();

  WorkflowSubmission child = submission(StepNames{});
  child.ns = "tenant-b";
  child.parent_run_id = parent->run_id;
  child.parent_node_name = "a";
  const auto before = written();
  auto refused = workflow::submit_workflow(storage(), *tenant_b, child);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(), "parent workflow run not found: " + parent->run_id);
  EXPECT_FALSE(refused.error().caller_fault);
  EXPECT_EQ(changed_since(before), std::vector<std::string>{});

  // Under a parent the namespace can see, the same name and version is accepted.
  WorkflowSubmission seen_parent = submission(StepNames{});
  seen_parent.name = "parent";
  seen_parent.ns = "tenant-b";
  auto visible = workflow::submit_workflow(storage(), *tenant_b, seen_parent);
  ASSERT_TRUE(visible) << visible.error().error.message();
  child.parent_run_id = visible->run_id;
  expect_accepted(child, *tenant_b);
}

// The jobs the tracker makes after submission: a fan-out's children and a
// deferred step's job. Both claim their node first; a value refused after the
// claim would leave a parent running without children, or a node that no
// corrected call can claim again.
struct JobTextCase {
  const char* name;
  std::function<void(std::vector<std::string>& children, JobSpec&)> spoil;
  std::string refused;
  bool fan_out_only = false;
};

const std::vector<JobTextCase>& job_text_cases() {
  static const std::vector<JobTextCase> cases = {
      {"ChildName", [](std::vector<std::string>& c, JobSpec&) { c[1] = "d[\0]"s; },
       "(name of fan-out child 'd[\\x00]')", true},
      {"TaskName", [](std::vector<std::string>&, JobSpec& s) { s.task_name = "t.child\0"s; },
       "(task name of step 'd')"},
      {"Queue", [](std::vector<std::string>&, JobSpec& s) { s.queue = "\0"s; }, "(queue of step 'd')"},
      {"Namespace", [](std::vector<std::string>&, JobSpec& s) { s.ns = "tenant\0"s; }, "(namespace)"},
  };
  return cases;
}

JobSpec child_spec() {
  JobSpec spec;
  spec.task_name = "t.child";
  spec.queue = "default";
  spec.max_retries = 1;
  spec.timeout_ms = 1000;
  return spec;
}

TEST_P(SubmissionRefusalTest, FanOutAndDeferredJobTextsAreRefusedBeforeTheClaim) {
  if (!is_postgres()) GTEST_SKIP() << "SQLite and Redis keep text with a NUL byte: nothing to refuse";
  auto run = workflow::submit_workflow(storage(), *store_, submission(StepNames{}));
  ASSERT_TRUE(run) << run.error().error.message();
  const std::vector<Bytes> payloads{Bytes{1}, Bytes{2}};

  for (const auto& c : job_text_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> children{"d[0]", "d[1]"};
    JobSpec spec = child_spec();
    c.spoil(children, spec);
    expect_refused_before_the_claim(run->run_id, children, spec, std::string(kNulRefused) + c.refused,
                                    c.fan_out_only);
    if (HasFatalFailure()) return;
  }

  // The node is still free: corrected calls claim it.
  auto job = workflow::create_deferred_job(storage(), *store_, run->run_id, "d", Bytes{3}, child_spec());
  ASSERT_TRUE(job && *job) << (job ? "claimed already" : job.error().message());
  auto node = store_->get_node(run->run_id, "d");
  ASSERT_TRUE(node && *node);
  EXPECT_EQ((*node)->job_id, **job);

  auto second = workflow::submit_workflow(storage(), *store_, submission(StepNames{}));
  ASSERT_TRUE(second) << second.error().error.message();
  auto ids = workflow::expand_fan_out(storage(), *store_, second->run_id, "d", {"d[0]", "d[1]"}, payloads,
                                      child_spec());
  ASSERT_TRUE(ids && *ids) << (ids ? "expanded already" : ids.error().message());
  EXPECT_EQ((*ids)->size(), 2u);
  auto parent = store_->get_node(second->run_id, "d");
  ASSERT_TRUE(parent && *parent);
  EXPECT_EQ((*parent)->status, WorkflowNodeStatus::Running);
  EXPECT_EQ((*parent)->fan_out_count, 2);
}

// A run holds one node of a name on every store: a second would be refused by
// the SQL stores' index only after the claim, and written over the first on
// Redis.
TEST_P(SubmissionRefusalTest, FanOutChildNamesTheRunHoldsOnceAreRefusedBeforeTheClaim) {
  auto run = workflow::submit_workflow(storage(), *store_, submission(StepNames{}));
  ASSERT_TRUE(run) << run.error().error.message();
  const std::vector<Bytes> payloads{Bytes{1}, Bytes{2}};
  // (children, the name refused)
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"d[0]", "d[0]"}, "d[0]"},  // twice in one call
      {{"d[0]", "b"}, "b"},        // a node of the run already
  };
  for (const auto& [children, taken] : cases) {
    SCOPED_TRACE(taken);
    const auto before = written();
    auto fanned = workflow::expand_fan_out(storage(), *store_, run->run_id, "d", children, payloads, child_spec());
    ASSERT_FALSE(fanned);
    EXPECT_EQ(fanned.error().message(), fmt::format("node '{}' already exists in workflow run {}", taken, run->run_id));
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    auto node = store_->get_node(run->run_id, "d");
    ASSERT_TRUE(node && *node);
    EXPECT_EQ((*node)->status, WorkflowNodeStatus::Pending);
    EXPECT_EQ((*node)->fan_out_count, std::nullopt);
  }
  auto ids = workflow::expand_fan_out(storage(), *store_, run->run_id, "d", {"d[0]", "d[1]"}, payloads, child_spec());
  ASSERT_TRUE(ids && *ids) << (ids ? "expanded already" : ids.error().message());
  EXPECT_EQ((*ids)->size(), 2u);
}

// A second caller finds the fan-out expanded: none, not a refusal of the
// children's names the first caller stored.
TEST_P(SubmissionRefusalTest, AFanOutExpandedAlreadyAnswersNone) {
  auto run = workflow::submit_workflow(storage(), *store_, submission(StepNames{}));
  ASSERT_TRUE(run) << run.error().error.message();
  const std::vector<std::string> children{"d[0]", "d[1]"};
  const std::vector<Bytes> payloads{Bytes{1}, Bytes{2}};
  auto first = workflow::expand_fan_out(storage(), *store_, run->run_id, "d", children, payloads, child_spec());
  ASSERT_TRUE(first && *first) << (first ? "expanded already" : first.error().message());
  const auto before = written();
  auto again = workflow::expand_fan_out(storage(), *store_, run->run_id, "d", children, payloads, child_spec());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::nullopt);
  EXPECT_EQ(changed_since(before), std::vector<std::string>{});
}

// Values no job may have, on every store: an empty queue is one no worker
// serves (enqueue refuses it), and a negative time limit would time every
// attempt out at once. A submission is refused for them wherever its steps'
// jobs would take them from (a step's metadata, the submission's default
// queue), as the caller's mistake and before anything is written.
TEST_P(SubmissionRefusalTest, ValuesNoJobMayHaveAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSubmission&)> spoil;
    std::string refused;
  };
  const Case cases[] = {
      {"StepQueue", [](WorkflowSubmission& s) { s.step_metadata["b"].queue = ""; }, "queue must not be empty"},
      {"DefaultQueue", [](WorkflowSubmission& s) { s.queue_default = ""; }, "queue must not be empty"},
      // Its jobs are made later, but from this metadata.
      {"DeferredStepQueue", [](WorkflowSubmission& s) { s.step_metadata["d"].queue = ""; },
       "queue must not be empty"},
      {"StepTimeout", [](WorkflowSubmission& s) { s.step_metadata["a"].timeout_ms = -1; },
       "timeout_ms must be non-negative"},
      {"DeferredStepTimeout", [](WorkflowSubmission& s) { s.step_metadata["d"].timeout_ms = -1; },
       "timeout_ms must be non-negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowSubmission refused = submission(StepNames{});
    refused.name = std::string("values-") + c.name;
    WorkflowSubmission corrected = refused;
    c.spoil(refused);
    const auto before = written();
    auto done = workflow::submit_workflow(storage(), *store_, refused);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().error.message(), c.refused);
    EXPECT_TRUE(done.error().caller_fault);
    EXPECT_EQ(changed_since(before), std::vector<std::string>{});
    expect_accepted(corrected, *store_);
    if (HasFatalFailure()) return;
  }

  // A default queue no step takes is no job's: every ordinary step names its
  // own queue, and the deferred one is given its queue when its job is made.
  WorkflowSubmission own_queues = submission(StepNames{});
  own_queues.name = "values-unused-default";
  own_queues.queue_default = "";
  own_queues.step_metadata["a"].queue = "qa";
  own_queues.step_metadata["b"].queue = "qb";
  expect_accepted(own_queues, *store_);
}

// The same values for a fan-out's children and a deferred step's job: refused
// before the node is claimed, which a corrected call then claims.
TEST_P(SubmissionRefusalTest, FanOutAndDeferredJobValuesNoJobMayHaveAreRefusedBeforeTheClaim) {
  auto run = workflow::submit_workflow(storage(), *store_, submission(StepNames{}));
  ASSERT_TRUE(run) << run.error().error.message();
  struct Case {
    const char* name;
    std::vector<std::string> children;
    std::function<void(JobSpec&)> spoil;
    std::string refused;
  };
  const Case cases[] = {
      {"Queue", {"d[0]", "d[1]"}, [](JobSpec& s) { s.queue = ""; }, "queue must not be empty"},
      {"Timeout", {"d[0]", "d[1]"}, [](JobSpec& s) { s.timeout_ms = -1; }, "timeout_ms must be non-negative"},
      // A fan-out of no children makes no job; its values are refused all the
      // same, as the engine's checks of every call's arguments are.
      {"QueueWithoutChildren", {}, [](JobSpec& s) { s.queue = ""; }, "queue must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpec spec = child_spec();
    c.spoil(spec);
    expect_refused_before_the_claim(run->run_id, c.children, spec, c.refused, false);
    if (HasFatalFailure()) return;
  }
  auto job = workflow::create_deferred_job(storage(), *store_, run->run_id, "d", Bytes{3}, child_spec());
  ASSERT_TRUE(job && *job) << (job ? "claimed already" : job.error().message());
  auto job_row = storage().get_job(**job, std::nullopt);
  ASSERT_TRUE(job_row && *job_row);
  EXPECT_EQ((*job_row)->queue, "default");
}

KESTAL_ALL_BACKENDS(SubmissionRefusalTest);

}  // namespace
}  // namespace kestal::testing
