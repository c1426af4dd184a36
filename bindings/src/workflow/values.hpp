// The read-only workflow value classes handed to Python: PyWorkflowHandle
// (a submitted run), PyWorkflowRunStatus (a run's state with each node's
// status), PyWorkflowRun (one run of a listing) and PyWorkflowRunNode (one
// node of a run's detail). Each is a snapshot of copies; none goes back to
// storage and none has a Python constructor.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestal/workflow/records.hpp"

namespace kestal::py {

struct ModuleState;

PyType_Spec* workflow_handle_type_spec();
PyType_Spec* workflow_run_status_type_spec();
PyType_Spec* workflow_run_type_spec();
PyType_Spec* workflow_run_node_type_spec();

struct WorkflowHandleValue {
  std::string run_id;
  std::string name;
  std::string definition_id;
};

// One node of a status snapshot.
struct NodeStatusEntry {
  std::string node_name;
  std::string status;
  std::optional<std::string> job_id;
  std::optional<std::string> error;
};

struct WorkflowRunStatusValue {
  std::string run_id;
  std::string state;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::vector<NodeStatusEntry> nodes;  // in the order the store listed them
};

// New objects owning the moved-in values; null with the exception set.
PyObject* wrap_workflow_handle(ModuleState* st, WorkflowHandleValue&& v);
PyObject* wrap_workflow_run_status(ModuleState* st, WorkflowRunStatusValue&& v);
PyObject* wrap_workflow_run(ModuleState* st, workflow::WorkflowRun&& run);
PyObject* wrap_workflow_run_node(ModuleState* st, workflow::WorkflowNode&& node);

}  // namespace kestal::py
