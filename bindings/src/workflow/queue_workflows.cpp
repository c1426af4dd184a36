// The workflow methods of PyQueue: submission here; the store behind them is
// reached through the queue's WorkflowAccess (store_slot.hpp).
#include <string>
#include <unordered_map>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/workflow/step_metadata.hpp"
#include "queue.hpp"
#include "store_slot.hpp"
#include "kestal/workflow/submission.hpp"
#include "values.hpp"

namespace kestal::py {

namespace {

// Dict arguments of submit_workflow, converted entry by entry. Their own
// types, so that the argument parser finds their conversions by lookup in
// this namespace.
struct PayloadsByStep {
  std::unordered_map<std::string, Bytes> entries;
};
struct CacheHitsByStep {
  std::unordered_map<std::string, std::string> entries;
};

// PyDict_Check also lets subclasses of dict through, while other mappings are refused. The type
// name in the message is cut at 200 bytes.
bool expect_dict(PyObject* o) {
  if (PyDict_Check(o)) return true;
  PyErr_Format(PyExc_TypeError, "expected dict, got '%.200s'", Py_TYPE(o)->tp_name);
  return false;
}

// Fills `out` from a Python dict, converting each key and value with the `convert` overload for
// its type. The first entry that fails ends the loop with the earlier ones still in `out`, so a
// caller must not use the map after false.
template <class V>
bool convert_dict(PyObject* o, std::unordered_map<std::string, V>& out) {
  if (!expect_dict(o)) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o)));
  // PyDict_Next lends its references, so nothing is released here. `pos` is its private cursor and
  // not an index, and the dict must not change size during the loop.
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string k;
    V v{};
    if (!convert(key, k) || !convert(value, v)) return false;
    // Should two keys convert to the same string, the later entry replaces the earlier one.
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

bool convert(PyObject* o, PayloadsByStep& out) { return convert_dict(o, out.entries); }
bool convert(PyObject* o, CacheHitsByStep& out) { return convert_dict(o, out.entries); }

using workflow::SubmitError;
using workflow::SubmitResult;
using workflow::Submitted;

// The flag picks the exception class handed on: ValueError when the caller's input was at fault,
// RuntimeError for the rest, such as a store that did not open.
PyObject* raise_submit_error(const SubmitError& e) {
  return raise_core_as(e.caller_fault ? PyExc_ValueError : PyExc_RuntimeError, e.error);
}

// Works in three stages: arguments and queue defaults are gathered into `sub` with the interpreter
// lock held, the store work runs with it released, and the handle is built once it is held again.
PyObject* submit_workflow(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    // The names stand in the same order as the targets passed to parse below, so the two lists
    // must change together. The closing 5 matches the five parameters without a default in the
    // method's signature text.
    static constexpr Params kParams{"PyQueue.submit_workflow",
                                    {"name", "version", "dag_bytes", "step_metadata_json", "node_payloads",
                                     "queue_default", "params_json", "deferred_node_names", "parent_run_id",
                                     "parent_node_name", "cache_hit_nodes"},
                                    5};
    workflow::WorkflowSubmission sub;
    // Kept as text for now; it is parsed after the store has been opened, away from the
    // interpreter lock.
    std::string step_metadata_json;
    PayloadsByStep payloads;
    std::optional<std::vector<std::string>> deferred;
    std::optional<CacheHitsByStep> cache_hits;
    if (!parse(kParams, args, nargs, kwnames, sub.name, sub.version, sub.dag_bytes, step_metadata_json, payloads,
               sub.queue_default, sub.params_json, deferred, sub.parent_run_id, sub.parent_node_name, cache_hits))
      return nullptr;
    sub.node_payloads = std::move(payloads.entries);
    // When either optional has no value, `sub` keeps the container it was constructed with.
    if (deferred) sub.deferred.insert(std::make_move_iterator(deferred->begin()), std::make_move_iterator(deferred->end()));
    if (cache_hits) sub.cache_hits = std::move(cache_hits->entries);
    sub.ns = q.ns;
    sub.result_ttl_ms = q.result_ttl_ms;
    // The queue's timeout is scaled to milliseconds, so 30 becomes 30000; the saturating multiply
    // guards against overflow.
    sub.default_timeout_ms = sat_mul(q.default_timeout, 1000);
    sub.default_priority = q.default_priority;
    sub.default_retry = q.default_retry;

    // The store comes first, then the step metadata, then the submission.
    // Under the signal stop, which answers for itself before the call starts.
    Result<SubmitResult<Submitted>> called = without_gil_until_signal([&]() -> Result<SubmitResult<Submitted>> {
      auto store = q.workflow->store();
      using Done = SubmitResult<Submitted>;
      // Wrapped in Done so that the failure lands in the inner result and reaches
      // raise_submit_error; a bare unexpected would become the outer result's error.
      if (!store) return Done(std::unexpected(SubmitError::core(std::move(store.error()))));
      auto metadata = workflow::parse_step_metadata(step_metadata_json);
      // The `true` marks a fault of the caller, so unreadable metadata is raised with ValueError.
      if (!metadata) return Done(std::unexpected(SubmitError{std::move(metadata.error()), true}));
      sub.step_metadata = std::move(*metadata);
      return workflow::submit_workflow(*q.storage, **store, sub);
    });
    // The outer result must be checked first, because the inner one exists only when the outer
    // holds a value.
    if (!called) return raise_core(called.error());
    SubmitResult<Submitted>& done = *called;
    if (!done) return raise_submit_error(done.error());
    // The "run ..." text is built before the lambda can run, so it still has the run id that the
    // lambda moves away. For the same reason the lambda can build a proper handle only once.
    return after_store(StoredBatch{"the workflow", 0, {}, false, "run " + done->run_id}, [&] {
      return wrap_workflow_handle(st, WorkflowHandleValue{std::move(done->run_id), std::move(sub.name),
                                                          std::move(done->definition_id)});
    });
  });
}

}  // namespace

PyMethodDef queue_workflow_methods[] = {
    {"submit_workflow", KESTAL_FASTCALL(submit_workflow), METH_FASTCALL | METH_KEYWORDS,
     "submit_workflow($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default=\"default\", "
     "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, "
     "cache_hit_nodes=None)\n--\n\n"
     "Submit a workflow for execution.\n\n"
     "Takes the two documents of `PyWorkflowBuilder.serialize()` and the payload\n"
     "of every step. The definition of (name, version) is stored on first use\n"
     "and reused by every later submission with the same documents; a different\n"
     "graph under a stored name and version is refused. A new run gets one node\n"
     "per step, and every runnable step gets a job that depends on the jobs of\n"
     "its predecessors. Steps in `deferred_node_names` get a node but no job yet;\n"
     "steps in `cache_hit_nodes` get a finished node carrying their result hash.\n\n"
     "Returns a `PyWorkflowHandle` carrying the run id."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
