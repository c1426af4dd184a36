// The workflow methods of PyQueue for a run as a whole: the compensation
// records the saga orchestrator writes, cancellation across sub-workflow runs
// and the listing of a run's child runs.
#include <string>

#include "convert.hpp"
#include "method_frame.hpp"
#include "kestal/workflow/engine.hpp"
#include "values.hpp"

namespace kestal::py {

namespace {

using workflow::WorkflowState;
using workflow::WorkflowStore;
using workflow_ops::none_or_raise;
using workflow_ops::with_store;

// These methods turn a Python call into one piece of store work and turn its outcome back into a
// Python value or exception. Each parses its arguments into C++ locals while the interpreter lock
// is held, then hands with_store a lambda that reads those locals with the lock released. The six
// compensation methods finish through none_or_raise, so they give None or RuntimeError;
// cancellation gives a bool and the child listing a list. The saga orchestrator decides the order
// of the compensation steps, and these methods only pass on the step they are called for.
PyObject* set_workflow_run_compensating(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_run_compensating", {"run_id"}, 1};
    std::string run_id;
    // parse sets the Python exception itself on bad arguments, so returning nullptr is enough and
    // the store is never reached.
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    // The nullopt is the error text of the run. Passing no text is what clears an error left by
    // the failure that led to the compensation.
    return none_or_raise(with_store(
        q, [&](WorkflowStore& store) { return store.set_run_state(run_id, WorkflowState::Compensating, std::nullopt); }));
  });
}

// Goes through the workflow engine rather than setting the state on the store directly, because
// this step ends the run and carries an end time. The caller supplies that time; no clock is read
// here.
PyObject* set_workflow_run_compensated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_run_compensated", {"run_id", "completed_at"}, 2};
    std::string run_id;
    std::int64_t completed_at = 0;
    if (!parse(kParams, args, nargs, kwnames, run_id, completed_at)) return nullptr;
    return none_or_raise(with_store(
        q, [&](WorkflowStore& store) { return workflow::mark_run_compensated(store, run_id, completed_at); }));
  });
}

// The counterpart of set_workflow_run_compensated for a run whose compensation did not succeed; it
// takes the same end time plus an optional reason.
PyObject* set_workflow_run_compensation_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The trailing 2 is the number of required parameters: run_id and completed_at must be given,
    // while error may be left out and then stays empty.
    static constexpr Params kParams{"PyQueue.set_workflow_run_compensation_failed", {"run_id", "completed_at", "error"}, 2};
    std::string run_id;
    std::int64_t completed_at = 0;
    std::optional<std::string> error;
    if (!parse(kParams, args, nargs, kwnames, run_id, completed_at, error)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      // The view borrows the characters of `error`, which lives in the enclosing lambda until
      // with_store has returned, so nothing is copied. An absent error stays absent, whereas an
      // empty string is passed on as a text that is present.
      std::optional<std::string_view> text;
      if (error) text = *error;
      return workflow::mark_run_compensation_failed(store, run_id, completed_at, text);
    }));
  });
}

// Ties the job that undoes a node to that node. The node is addressed by run and name together,
// and the job id is only recorded: no job is enqueued by this call.
PyObject* set_workflow_node_compensation_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_compensation_job",
                                    {"run_id", "node_name", "compensation_job_id", "started_at"},
                                    4};
    std::string run_id, node_name, job_id;
    std::int64_t started_at = 0;
    // The locals are filled in the order of the names in kParams, so three strings come before the
    // time. Swapping two of the strings in either place would still compile and would store the
    // wrong text.
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, job_id, started_at)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return store.set_node_compensation_job(run_id, node_name, job_id, started_at);
    }));
  });
}

// The success end of a node's compensation. It touches the node's record through the store and
// says nothing about the run, which set_workflow_run_compensated closes with a call of its own.
PyObject* set_workflow_node_compensated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_compensated", {"run_id", "node_name", "completed_at"}, 3};
    std::string run_id, node_name;
    std::int64_t completed_at = 0;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, completed_at)) return nullptr;
    return none_or_raise(with_store(
        q, [&](WorkflowStore& store) { return store.set_node_compensated(run_id, node_name, completed_at); }));
  });
}

// The failure end of a node's compensation. Unlike the method for the run, the error is required
// and comes before completed_at, so positional arguments cannot be carried over from one to the
// other.
PyObject* set_workflow_node_compensation_failed(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_compensation_failed",
                                    {"run_id", "node_name", "error", "completed_at"},
                                    4};
    std::string run_id, node_name, error;
    std::int64_t completed_at = 0;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, error, completed_at)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return store.set_node_compensation_failed(run_id, node_name, error, completed_at);
    }));
  });
}

// Needs the queue's job storage and namespace as well as the workflow store, because cancelling a
// run also cancels the jobs of its pending nodes. The whole walk over the run and those below it
// is one with_store call, made without the interpreter lock.
PyObject* cancel_workflow_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.cancel_workflow_run", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    auto cancelled = with_store(
        q, [&](WorkflowStore& store) { return workflow::cancel_run(*q.storage, store, q.ns, run_id); });
    // Only a failure of the work raises. A run that had already ended or does not exist arrives
    // here as a successful result holding false.
    if (!cancelled) return raise_core_as(PyExc_RuntimeError, cancelled.error());
    // The first test above was on the Result itself; the dereference reads the bool inside it.
    // Mixing up the two would turn a plain False answer into an exception.
    return PyBool_FromLong(*cancelled);
  });
}

// Reads the child runs without the interpreter lock and builds the Python objects only once
// with_store has returned and the lock is held again. A parent with no children gives an empty
// list, not None.
PyObject* get_child_workflow_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_child_workflow_runs", {"parent_run_id"}, 1};
    std::string parent;
    if (!parse(kParams, args, nargs, kwnames, parent)) return nullptr;
    auto runs = with_store(q, [&](WorkflowStore& store) { return store.list_child_runs(parent); });
    if (!runs) return raise_core_as(PyExc_RuntimeError, runs.error());
    // The list is created at its final length with empty slots, so it must not reach Python code
    // before the loop has filled them.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(runs->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < runs->size(); ++i) {
      // The run is moved into its Python wrapper, which leaves the vector element spent; nothing
      // reads it afterwards.
      PyObject* item = wrap_workflow_run(st, std::move((*runs)[i]));
      // The wrapper's exception is already set. Leaving here lets the Ref drop the list, and
      // freeing a list whose later slots are still empty is allowed.
      if (!item) return nullptr;
      // PyList_SET_ITEM takes over the reference to the item, so the item must not be released
      // here as well.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

}  // namespace

// Sits outside the unnamed namespace so that other files can refer to it, while the functions stay
// local. CPython reads the text before "--" as the signature shown by inspect, so names and
// defaults there must be kept in step with kParams and the locals by hand. The row of nulls ends
// the table and must stay last.
PyMethodDef queue_workflow_lifecycle_methods[] = {
    {"set_workflow_run_compensating", KESTAL_FASTCALL(set_workflow_run_compensating), METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_run_compensating($self, run_id)\n--\n\n"
     "Mark the run as compensating (its error is cleared)."},
    {"set_workflow_run_compensated", KESTAL_FASTCALL(set_workflow_run_compensated), METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_run_compensated($self, run_id, completed_at)\n--\n\n"
     "Mark the run as compensated at `completed_at` (ms since the epoch)."},
    {"set_workflow_run_compensation_failed", KESTAL_FASTCALL(set_workflow_run_compensation_failed),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_run_compensation_failed($self, run_id, completed_at, error=None)\n--\n\n"
     "Mark the run's compensation as failed at `completed_at`."},
    {"set_workflow_node_compensation_job", KESTAL_FASTCALL(set_workflow_node_compensation_job),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_compensation_job($self, run_id, node_name, compensation_job_id, started_at)\n--\n\n"
     "Record a node's compensation job; the node becomes compensating."},
    {"set_workflow_node_compensated", KESTAL_FASTCALL(set_workflow_node_compensated), METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_compensated($self, run_id, node_name, completed_at)\n--\n\n"
     "Mark a node as compensated."},
    {"set_workflow_node_compensation_failed", KESTAL_FASTCALL(set_workflow_node_compensation_failed),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_compensation_failed($self, run_id, node_name, error, completed_at)\n--\n\n"
     "Mark a node's compensation as failed with `error`."},
    {"cancel_workflow_run", KESTAL_FASTCALL(cancel_workflow_run), METH_FASTCALL | METH_KEYWORDS,
     "cancel_workflow_run($self, run_id)\n--\n\n"
     "Cancel the run and every live run below it; True when the run was cancelled.\n\n"
     "Pending nodes are skipped and their jobs cancelled; nodes already running\n"
     "are left to finish. A run that has already ended (or is not found) is left\n"
     "as it ended, with everything below it, and the answer is False."},
    {"get_child_workflow_runs", KESTAL_FASTCALL(get_child_workflow_runs), METH_FASTCALL | METH_KEYWORDS,
     "get_child_workflow_runs($self, parent_run_id)\n--\n\n"
     "The runs started by this run (direct children only)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
