// The module's own state: its type objects and exception classes, reached
// from any of its types. Nothing of the module lives in a global PyObject*.
#pragma once

#include <Python.h>

namespace kestal::py {

struct ModuleState {
  PyObject* queue_type = nullptr;
  PyObject* job_type = nullptr;
  PyObject* task_config_type = nullptr;
  PyObject* step_session_type = nullptr;
  PyObject* step_decision_type = nullptr;
  PyObject* step_sleep_outcome_type = nullptr;
  PyObject* worker_steps_type = nullptr;
  PyObject* attached_steps_type = nullptr;
  PyObject* executor_type = nullptr;
  PyObject* result_sender_type = nullptr;
  PyObject* job_permit_type = nullptr;
  PyObject* workflow_builder_type = nullptr;
  PyObject* workflow_handle_type = nullptr;
  PyObject* workflow_run_status_type = nullptr;
  PyObject* workflow_run_type = nullptr;
  PyObject* workflow_run_node_type = nullptr;
  // Raised when a fault inside the engine would otherwise unwind into the
  // interpreter; derived from BaseException so `except Exception` does not
  // swallow it.
  PyObject* internal_fault = nullptr;
};

extern PyModuleDef module_def;

// The state of the module that defined `type` (or of a subclass of one of its
// types); null with an exception set when there is none.
ModuleState* state_of(PyTypeObject* type);

}  // namespace kestal::py
