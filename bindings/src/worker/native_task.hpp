// One plain job run in the worker process: its callable found, its payload
// decoded, the package's task context set around the call, the value
// serialized, the attempt measured and classified.
#pragma once

#include <Python.h>

#include <chrono>

#include <cstdint>
#include <string>

#include "kestal/model/job.hpp"
#include "kestal/scheduler/job_result.hpp"
#include "pyhelpers.hpp"

namespace kestal::py::worker {

// The Python references a run reads; shared and read-only for the run.
struct TaskRefs {
  PyObject* registry;       // task name -> callable
  PyObject* retry_filters;  // task name -> {"retry_on": [...], "dont_retry_on": [...]}
  PyObject* worker_steps;   // handed to the task context (None when absent)
  // The modules every attempt calls, found once for the run; null when they
  // could not be then, and looked up by each attempt instead.
  PyObject* cloudpickle = nullptr;
  PyObject* context = nullptr;  // kestal.context
};

// The modules of TaskRefs, as a run keeps them: null where an import failed
// (no exception left). Call with the interpreter lock held.
struct AttemptModules {
  Ref cloudpickle;
  Ref context;
  static AttemptModules find();
};

// What the exception being raised makes of the attempt: Slept, Cancelled or
// a Failure with its text and retry decision. Clears the exception. Call
// with the interpreter lock held.
scheduler::JobResult classify_task_outcome(PyObject* retry_filters, const Job& job, std::int64_t wall_time_ns);

// Runs the job's callable, in a contextvars.Context of its own, and returns
// the attempt's result. Call with the interpreter lock held; `started` is
// when the attempt began.
scheduler::JobResult run_native_task(const TaskRefs& refs, const Job& job,
                                     std::chrono::steady_clock::time_point started);

}  // namespace kestal::py::worker
