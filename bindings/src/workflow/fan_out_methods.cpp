// The workflow methods of PyQueue for steps the tracker moves itself:
// fan-out and fan-in, approval gates and deferred steps.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "builder.hpp"
#include "convert.hpp"
#include "method_frame.hpp"
#include "kestal/workflow/engine.hpp"

namespace kestal::py {

namespace {

using workflow::WorkflowNodeStatus;
using workflow::WorkflowStore;
using workflow::JobSpec;
using workflow_ops::none_or_raise;
using workflow_ops::with_store;

// Largest number of children one expand_fan_out call accepts, inclusive: 10000 pass and 10001 are
// refused.
constexpr std::size_t kMaxFanOut = 10000;

// Fills the job settings that Python callers do not pass: the namespace and the result lifetime
// come from the queue the method is called on. Both methods that create jobs call it before
// handing over the spec.
void queue_defaults(const QueueState& q, JobSpec& spec) {
  spec.ns = q.ns;
  spec.result_ttl_ms = q.result_ttl_ms;
}

// Parses the call, checks it and leaves the expansion to the engine. The task name, queue,
// retries, timeout and priority are given once and shared by all children through one JobSpec;
// only names and payloads differ per child.
PyObject* expand_fan_out(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.expand_fan_out",
                                    {"run_id", "parent_node_name", "child_names", "child_payloads", "task_name",
                                     "queue", "max_retries", "timeout_ms", "priority"},
                                    9};
    std::string run_id, parent;
    std::vector<std::string> names;
    std::vector<Bytes> payloads;
    JobSpec spec;
    // || stops at the first failure, so the queue and timeout are judged only after every argument
    // has converted. Both functions leave a Python error set, hence the plain null return.
    if (!parse(kParams, args, nargs, kwnames, run_id, parent, names, payloads, spec.task_name, spec.queue,
               spec.max_retries, spec.timeout_ms, spec.priority) ||
        !step_job_values_ok(spec.queue, spec.timeout_ms))
      return nullptr;
    // The two lists are matched by position, so names of 3 and payloads of 2 would leave a child
    // without a payload. Two empty lists pass.
    if (names.size() != payloads.size())
      return raise(PyExc_ValueError, "child_names and child_payloads must have the same length");
    // Refused before the store is opened, so an oversized request writes nothing.
    if (names.size() > kMaxFanOut)
      return raise(PyExc_ValueError,
                   fmt::format("fan-out of {} children exceeds the limit of {}", names.size(), kMaxFanOut));
    queue_defaults(q, spec);
    // The engine gets both the queue's storage, where jobs live, and the workflow store with the
    // nodes. The lambda captures by reference, which holds because with_store returns its result
    // before these locals end.
    auto done = with_store(q, [&](WorkflowStore& store) {
      return workflow::expand_fan_out(*q.storage, store, run_id, parent, names, payloads, spec);
    });
    // The result has two layers: the outer one says whether the store call failed, the inner one
    // whether this caller did the expansion.
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    if (!*done) Py_RETURN_NONE;
    // Reached with an empty list too, so a fan-out without children returns [] and not None.
    // Callers must test for None rather than for a false value.
    return to_str_list(**done);
  });
}

// Asks the engine to close the parent and reports the outcome to the one caller that closed it. It
// needs the workflow store only, since no job is created here.
PyObject* check_fan_out_completion(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.check_fan_out_completion", {"run_id", "parent_node_name"}, 2};
    std::string run_id, parent;
    if (!parse(kParams, args, nargs, kwnames, run_id, parent)) return nullptr;
    auto done = with_store(
        q, [&](WorkflowStore& store) { return workflow::check_fan_out_completion(store, run_id, parent); });
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    // None covers both a parent with children still running and one that another caller finished;
    // the two are not told apart.
    if (!*done) Py_RETURN_NONE;
    Ref ids = Ref::steal(to_str_list((*done)->second));
    if (!ids) return nullptr;
    // PyTuple_Pack adds its own references, so Py_True and Py_False need no increment and the Ref
    // still releases the list. Two children that both succeeded give (True, [id1, id2]).
    return PyTuple_Pack(2, (*done)->first ? Py_True : Py_False, ids.get());
  });
}

// A direct write through the store, without the engine step that expand_fan_out uses: it creates
// no child nodes or jobs.
PyObject* set_workflow_node_fan_out_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_fan_out_count", {"run_id", "node_name", "count"}, 3};
    std::string run_id, node_name;
    std::int32_t count = 0;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, count)) return nullptr;
    // none_or_raise turns the store's result into None or a Python exception, as these methods
    // have no value to return.
    return none_or_raise(
        with_store(q, [&](WorkflowStore& store) { return store.set_node_fan_out_count(run_id, node_name, count); }));
  });
}

// Only writes the node's status. The decision comes later through resolve_workflow_gate, in a
// separate call.
PyObject* set_workflow_node_waiting_approval(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_workflow_node_waiting_approval", {"run_id", "node_name"}, 2};
    std::string run_id, node_name;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return store.set_node_status(run_id, node_name, WorkflowNodeStatus::WaitingApproval);
    }));
  });
}

// Passes the decision to the engine, which works out the node's final status from `approved`.
PyObject* resolve_workflow_gate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.resolve_workflow_gate", {"run_id", "node_name", "approved", "error"}, 3};
    std::string run_id, node_name;
    bool approved = false;
    // Stays empty when no text is given, and the engine then supplies the default reason. It is
    // handed on whatever `approved` says.
    std::optional<std::string> error;
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, approved, error)) return nullptr;
    return none_or_raise(with_store(q, [&](WorkflowStore& store) {
      return workflow::resolve_gate(store, run_id, node_name, approved, error);
    }));
  });
}

// Single-job counterpart of expand_fan_out: the node exists already, so the caller passes one
// payload and no child names. The checks and queue defaults are the same, and a change to one
// method's job settings usually belongs in the other.
PyObject* create_deferred_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.create_deferred_job",
                                    {"run_id", "node_name", "payload", "task_name", "queue", "max_retries",
                                     "timeout_ms", "priority"},
                                    8};
    std::string run_id, node_name;
    Bytes payload;
    JobSpec spec;
    // An empty queue or a negative timeout is refused here with a ValueError, before any job is
    // created; a timeout_ms of 0 passes.
    if (!parse(kParams, args, nargs, kwnames, run_id, node_name, payload, spec.task_name, spec.queue,
               spec.max_retries, spec.timeout_ms, spec.priority) ||
        !step_job_values_ok(spec.queue, spec.timeout_ms))
      return nullptr;
    queue_defaults(q, spec);
    auto done = with_store(q, [&](WorkflowStore& store) {
      return workflow::create_deferred_job(*q.storage, store, run_id, node_name, payload, spec);
    });
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    // An empty result is not a failure: it becomes None, which tells a tracker that another one
    // has started the step.
    return workflow_ops::opt_str(*done);
  });
}

}  // namespace

// Defined outside the unnamed namespace, so other source files can link to the table, while the
// functions it points to stay private to this one. The text before "--" in each entry is what
// Python shows as the signature, so it must be kept in step with that method's kParams by hand.
// The null entry ends the table.
PyMethodDef queue_workflow_fan_out_methods[] = {
    {"expand_fan_out", KESTAL_FASTCALL(expand_fan_out), METH_FASTCALL | METH_KEYWORDS,
     "expand_fan_out($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, "
     "timeout_ms, priority)\n--\n\n"
     "Create one child node and job per name under a fan-out parent.\n\n"
     "The parent becomes running with the number of children (completed at\n"
     "once when there are none). Returns the children's job ids in order, or\n"
     "None when the fan-out was expanded already: of trackers that find it due\n"
     "at the same time, exactly one expands it."},
    {"check_fan_out_completion", KESTAL_FASTCALL(check_fan_out_completion), METH_FASTCALL | METH_KEYWORDS,
     "check_fan_out_completion($self, run_id, parent_node_name)\n--\n\n"
     "Finish a fan-out parent once every child has finished.\n\n"
     "Only the caller that finished the parent gets (all_succeeded, child job\n"
     "ids); every other call returns None."},
    {"set_workflow_node_fan_out_count", KESTAL_FASTCALL(set_workflow_node_fan_out_count),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_fan_out_count($self, run_id, node_name, count)\n--\n\n"
     "Record a fan-out count on a node and mark it running."},
    {"set_workflow_node_waiting_approval", KESTAL_FASTCALL(set_workflow_node_waiting_approval),
     METH_FASTCALL | METH_KEYWORDS,
     "set_workflow_node_waiting_approval($self, run_id, node_name)\n--\n\n"
     "Mark a gate as waiting for its decision."},
    {"resolve_workflow_gate", KESTAL_FASTCALL(resolve_workflow_gate), METH_FASTCALL | METH_KEYWORDS,
     "resolve_workflow_gate($self, run_id, node_name, approved, error=None)\n--\n\n"
     "Decide a gate: completed when approved, else failed with `error`\n"
     "(\"rejected\" when none is given)."},
    {"create_deferred_job", KESTAL_FASTCALL(create_deferred_job), METH_FASTCALL | METH_KEYWORDS,
     "create_deferred_job($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, "
     "priority)\n--\n\n"
     "Enqueue the job of a deferred step and link its node to it.\n\n"
     "Returns the new job's id, or None when the node has its job already: of\n"
     "trackers that find the step due at the same time, exactly one starts it."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
