// The workflow methods of PyQueue that record what happened to a node and
// close a run once nothing is left to do.
#include <string>

#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "method_frame.hpp"
#include "kestal/workflow/engine.hpp"

namespace kestal::py {

namespace {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowState;
using workflow::WorkflowStore;
using workflow_ops::none_or_raise;
using workflow_ops::with_store;

// Node outcomes reported from Python are written to the workflow store here, and runs are closed
// when their nodes are done. The methods parse their arguments, do the work inside with_store
// without the interpreter lock, and build the answer once the lock is back.
// mark_workflow_node_result finds the node through its job and can close the run in the same call;
// the other node methods address it by run and name and give None. Where a final state is
// reported, it passes through state_or_none, which turns "not closed by this call" into None.
PyObject* state_or_none(const std::optional<WorkflowState>& s) {
  if (!s) Py_RETURN_NONE;
  return to_str(workflow::state_name(*s));
}

// Gives three kinds of answer: an exception, None for a job outside any workflow, or a tuple
// naming the node and the state in which the run was closed. The cascade and the closing of the
// run happen inside the engine call, so no separate finalize_run_if_terminal is needed after it.
PyObject* mark_workflow_node_result(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.mark_workflow_node_result",
                                    {"job_id", "succeeded", "error", "skip_cascade", "result_hash"},
                                    2};
    workflow::NodeResult r;
    // The values are parsed straight into the fields of NodeResult. Only job_id and succeeded are
    // required; an argument left out keeps the value the struct starts with, so those initial
    // values are the Python defaults.
    if (!parse(kParams, args, nargs, kwnames, r.job_id, r.succeeded, r.error, r.skip_cascade, r.result_hash))
      return nullptr;
    // The job storage goes along with the workflow store because a failure may cancel the jobs of
    // nodes that are still pending.
    auto done = with_store(q, [&](WorkflowStore& store) {
      return workflow::mark_node_result(*q.storage, store, q.ns, r);
    });
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    using Kind = workflow::MarkOutcome::Kind;
    // A missing job is an answer of the engine, not a failure of the store, so it raises
    // ValueError where a store failure raises RuntimeError.
    if (done->kind == Kind::JobMissing) return raise(PyExc_ValueError, "job '" + r.job_id + "' not found");
    // Both special kinds are dealt with before the link is read, since they have no run and node
    // to report.
    if (done->kind == Kind::NotWorkflowJob) Py_RETURN_NONE;
    Ref run = Ref::steal(to_str(done->link.run_id));
    Ref node = Ref::steal(to_str(done->link.node_name));
    Ref state = Ref::steal(state_or_none(done->final_state));
    // A run that is still open gives the None object for the state, not a null pointer, so this
    // test catches only failed conversions.
    if (!run || !node || !state) return nullptr;
    // PyTuple_Pack takes references of its own; the three Refs drop theirs on return, which leaves
    // the tuple as the owner.
    return PyTuple_Pack(3, run.get(), node.get(), state.get());
  });
}

// Closes a run after steps that do not do it themselves. None covers both a run with open nodes
// and one that had already ended, so a caller that must tell them apart has to read the run's
// status.
PyObject* finalize_run_if_terminal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.finalize_run_if_terminal", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    auto done = with_store(q, [&](WorkflowStore& store) { return workflow::finalize_if_terminal(store, run_id); });
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    // Two layers are unwrapped: the Result was checked above, and the optional inside it holds a
    // state only if this call closed the run.
    return state_or_none(*done);
  });
}

// Writes the state directly, without looking at the nodes, so it is up to the caller to know that
// the run has finished. The absent text clears the run's error.
PyObject* set_workflow_run_completed_with_failures(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_run_completed_with_failures", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return store.set_run_state(run_id, WorkflowState::CompletedWithFailures, std::nullopt);
    }));
  });
}

// Records the start of a node for which the caller passes no time.
PyObject* set_workflow_node_running(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_running", {"run_id", "node_name"}, 2};
    std::string run_id, node_name;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name)) return nullptr;
    // now_ms is read inside the lambda, so the start time is taken when the store is ready for the
    // write, not when Python made the call.
    return none_or_raise(
        with_store(q, [&](WorkflowStore& store) { return store.set_node_running(run_id, node_name, now_ms()); }));
  });
}

// Fails a node by run and name, with no job involved. It gets only the workflow store, not the job
// storage, and returns None; whether the run can now be closed is answered by
// finalize_run_if_terminal.
PyObject* fail_workflow_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.fail_workflow_node", {"run_id", "node_name", "error"}, 3};
    std::string run_id, node_name, error;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, error)) return nullptr;
    return none_or_raise(
        with_store(q, [&](WorkflowStore& store) { return store.fail_node(run_id, node_name, error); }));
  });
}

// Passes the job storage and namespace too, because a pending job of the node has to be cancelled
// along with it. The answer is None whether or not a node was skipped.
PyObject* skip_workflow_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.skip_workflow_node", {"run_id", "node_name"}, 2};
    std::string run_id, node_name;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return workflow::skip_node(*q.storage, store, q.ns, run_id, node_name);
    }));
  });
}

}  // namespace

// The node methods as CPython sees them. The defaults written in the signatures are text only: the
// real ones are the initial values in NodeResult, so a change there needs the same change here.
PyMethodDef queue_workflow_node_methods[] = {
    {"mark_workflow_node_result", KESTAL_FASTCALL(mark_workflow_node_result), METH_FASTCALL | METH_KEYWORDS,
     "mark_workflow_node_result($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)\n--\n\n"
     "Record the outcome of a workflow job on its node.\n\n"
     "The node is found through the job's metadata; a job that belongs to no\n"
     "workflow gives None. A failure skips the run's pending nodes (cancelling\n"
     "their jobs) unless `skip_cascade` is set. When every node has finished,\n"
     "the run is closed as \"completed\" or \"failed\"; a run that had already\n"
     "ended (cancelled, compensated, ...) keeps how it ended.\n\n"
     "Returns (run_id, node_name, final state or None)."},
    {"finalize_run_if_terminal", KESTAL_FASTCALL(finalize_run_if_terminal), METH_FASTCALL | METH_KEYWORDS,
     "finalize_run_if_terminal($self, run_id)\n--\n\n"
     "Close the run if every node has finished.\n\n"
     "Returns \"completed\", \"failed\", or None while a node is open or when the\n"
     "run had already ended. An unknown run raises RuntimeError."},
    {"set_workflow_run_completed_with_failures", KESTAL_FASTCALL(set_workflow_run_completed_with_failures),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_run_completed_with_failures($self, run_id)\n--\n\n"
     "Mark the run as completed with failures (its error is cleared)."},
    {"set_workflow_node_running", KESTAL_FASTCALL(set_workflow_node_running), METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_running($self, run_id, node_name)\n--\n\n"
     "Mark a node as running, stamping its start time."},
    {"fail_workflow_node", KESTAL_FASTCALL(fail_workflow_node), METH_FASTCALL | METH_KEYWORDS,
     "fail_workflow_node($self, run_id, node_name, error)\n--\n\n"
     "Mark a node as failed with the given error."},
    {"skip_workflow_node", KESTAL_FASTCALL(skip_workflow_node), METH_FASTCALL | METH_KEYWORDS,
     "skip_workflow_node($self, run_id, node_name)\n--\n\n"
     "Skip a node, cancelling its job while it is still pending.\n\n"
     "A node that does not exist is left alone."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
