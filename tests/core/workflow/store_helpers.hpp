// Records and checks the workflow-store tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestal/common/uuid.hpp"
#include "kestal/workflow/records.hpp"
#include "kestal/workflow/store.hpp"

// Asserts that a Result holds a value, printing the error otherwise.
#define WF_ASSERT_OK(expr)                                      \
  do {                                                          \
    auto wf_r_ = (expr);                                        \
    ASSERT_TRUE(wf_r_.has_value()) << wf_r_.error().message();  \
  } while (0)

// Assigns the value of a Result to `lhs`, or fails the test with its error.
#define WF_ASSERT_OK_AND_ASSIGN(lhs, expr)                          \
  auto WF_CONCAT_(wf_v_, __LINE__) = (expr);                        \
  ASSERT_TRUE(WF_CONCAT_(wf_v_, __LINE__).has_value())              \
      << WF_CONCAT_(wf_v_, __LINE__).error().message();             \
  lhs = std::move(*WF_CONCAT_(wf_v_, __LINE__))
#define WF_CONCAT_(a, b) WF_CONCAT_INNER_(a, b)
#define WF_CONCAT_INNER_(a, b) a##b

namespace kestal::testing {

// Each call draws a new id, so a test can insert several runs into one store. `created_at` also
// fills `started_at`.
inline workflow::WorkflowRun make_run(std::int64_t created_at = 1000, std::string definition_id = "def-1") {
  workflow::WorkflowRun r;
  r.id = new_uuid();
  r.definition_id = std::move(definition_id);
  r.state = workflow::WorkflowState::Pending;
  r.started_at = created_at;
  r.created_at = created_at;
  return r;
}

// `run_id` is taken as given, so a test can name a run that does not exist. Two nodes made with
// the same name still differ in `id`.
inline workflow::WorkflowNode make_node(const std::string& run_id, std::string name,
                                        workflow::WorkflowNodeStatus status = workflow::WorkflowNodeStatus::Pending) {
  workflow::WorkflowNode n;
  n.id = new_uuid();
  n.run_id = run_id;
  n.node_name = std::move(name);
  n.status = status;
  return n;
}

inline workflow::WorkflowDefinition make_definition(std::string name, std::int32_t version,
                                                    std::string dag = R"({"nodes":[],"edges":[]})") {
  workflow::WorkflowDefinition d;
  d.id = new_uuid();
  d.name = std::move(name);
  d.version = version;
  d.dag_data.assign(dag.begin(), dag.end());
  workflow::StepMetadata a;
  a.task_name = "app.fetch";
  a.queue = "io";
  a.max_retries = 5;
  // One more than the largest signed 32-bit value (2147483647), so a timeout narrowed to 32 bits
  // on its way through a store would not come back equal.
  a.timeout_ms = 2147483648;
  d.step_metadata.emplace("fetch", a);
  workflow::StepMetadata b;
  b.task_name = "app.store";
  b.queue = "";  // present and empty: differs from absent
  d.step_metadata.emplace("store", b);
  d.created_at = 42;
  return d;
}

}  // namespace kestal::testing
