// One attempt of a job, made of what its task did: the callable found, the
// arguments decoded, the returned value serialized, and a raised exception
// classified into the attempt's outcome (a sleep, a cancellation, or a
// failure with its text and retry decision).
//
// Every runner makes its outcomes here. The native pool calls these
// functions directly for plain tasks; the package's coroutine executor and
// its prefork child reach the same functions through the module's private
// attempt functions (attempt_functions below), and keep only what is their
// own: an event loop, a child process.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "convert.hpp"
#include "pyhelpers.hpp"

namespace kestal::py::worker {

namespace raised {
struct Slept {
  std::int64_t wake_at;  // ms since the epoch
};
struct Cancelled {};
struct Failed {
  std::string error;
  bool should_retry;
};
}  // namespace raised
using RaisedOutcome = std::variant<raised::Slept, raised::Cancelled, raised::Failed>;

// What the exception (type, value and traceback; the traceback may be null)
// makes of the attempt. Never fails: every Python error met on the way is
// cleared and its step falls back. Logs a sleep and a failure as the
// attempt's own record (target "_kestal::py_worker"). Call with the
// interpreter lock held.
RaisedOutcome classify_raised(PyObject* type, PyObject* value, PyObject* tb, PyObject* retry_filters,
                              const std::string& job_id, const std::string& task_name);

// The task's callable; null with a TypeError (the registry is not a dict) or
// a KeyError (not registered) set.
Ref task_callable(PyObject* registry, const std::string& task_name);

// The positional and keyword arguments (the latter null when the payload
// carries none) the payload decodes to, through the codec in `context`'s
// `_queue_ref` or cloudpickle; false with the exception set.
bool call_arguments(PyObject* cloudpickle, PyObject* context, const std::string& task_name, PyObject* payload,
                    Ref& args, Ref& kwargs);

// The returned value serialized (none for None), through the codec in
// `context`'s `_queue_ref` or cloudpickle; a codec answering anything but
// bytes fails with a TypeError. False with the exception set.
bool serialized_result(PyObject* cloudpickle, PyObject* context, const std::string& task_name, PyObject* value,
                       std::optional<Bytes>& out);

// Ends a child forked inside a task, which has just left the task function:
// it is a process of its own, not a copy of the runner that called the task,
// and nothing of the attempt is its to finish. It ends as a Python program's
// main thread would: with the code of a SystemExit being raised (None is 0;
// an int is that code; anything else is printed on stderr and is 1), with
// the traceback of any other exception on stderr and 1 (by SIGINT for a
// KeyboardInterrupt), or with 0 when the task returned. sys.stdout and
// sys.stderr are flushed, then the process ends at once (_exit, or SIGINT):
// no atexit handler, finalizer or static destructor runs, since those belong
// to the parent's program, whose other threads the child does not have. Call
// with the interpreter lock held and the exception, if any, set.
[[noreturn]] void end_forked_child();

// The module's private attempt functions (not in __all__), for the package's
// Python runners; the table ends with an empty entry.
extern PyMethodDef attempt_functions[];

}  // namespace kestal::py::worker
