/*
 * Turns C++ workflow records into read-only Python objects. Each wrap function moves a value into
 * a new instance of a type held in the module state, and that instance owns it until dealloc
 * destroys it. The shared templates supply the layout, attribute reads, repr and destruction,
 * while small reader functions per class choose a field and its Python form. Getset and slot
 * tables tie these together, and the spec functions at the end offer them for type creation. A
 * type must therefore be created from its spec and stored in the module state before its wrap
 * function is used.
 */
#include "values.hpp"

#include <fmt/format.h>

#include <new>
#include <utility>

#include "convert.hpp"
#include "errors.hpp"
#include "queue.hpp"
#include "state.hpp"

namespace kestal::py {

namespace {

using workflow::WorkflowNode;
using workflow::WorkflowRun;

// One Python object holding one value; attribute reads convert the stored
// field anew under a shared borrow.
template <class V>
struct ValueObject {
  // The object header has to come first: as_value casts between PyObject* and this struct, and
  // Python reads the reference count and type at the start of the object.
  PyObject_HEAD
  BorrowCounter borrow;
  V value;
};

// The cast is unchecked, so `self` must be an instance whose type was built for the same V.
// Python's attribute and method descriptors check the type of `self` before they call in here.
template <class V>
ValueObject<V>* as_value(PyObject* self) {
  return reinterpret_cast<ValueObject<V>*>(self);
}

// Because Read is a template argument, each instantiation is a plain function of the shape a
// getset table needs, and the closure pointer stays unused.
template <class V, PyObject* (*Read)(const V&)>
PyObject* getter(PyObject* self, void*) {
  // Held until Read has finished building its result, since Read works on a reference into the
  // object. A refused borrow returns before the value is touched.
  Borrow b = Borrow::shared(as_value<V>(self)->borrow);
  if (!b) return nullptr;
  return Read(as_value<V>(self)->value);
}

// The same pattern as getter, in the one-argument shape of the repr slot.
template <class V, PyObject* (*Show)(const V&)>
PyObject* repr(PyObject* self) {
  Borrow b = Borrow::shared(as_value<V>(self)->borrow);
  if (!b) return nullptr;
  return Show(as_value<V>(self)->value);
}

// Undoes wrap in a fixed order: the C++ value, then the memory, then the type reference.
template <class V>
void dealloc(PyObject* self) {
  // Fetched first, because `self` cannot be read any more once tp_free has run.
  PyTypeObject* type = Py_TYPE(self);
  // tp_free only gives back memory and knows nothing of C++, so without this call the strings and
  // vectors inside the value would leak.
  as_value<V>(self)->value.~V();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, taken by tp_alloc. It is dropped last
  // because tp_free is read through that type.
  Py_DECREF(type);
}

// `V&&` is deduced here, so callers must pass an rvalue: with an lvalue, V would become a
// reference type and no longer name the stored value.
template <class V>
PyObject* wrap(PyObject* type_object, V&& v) {
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  // Allocation goes through tp_alloc directly, since these types offer no tp_new. On failure it
  // returns null with MemoryError set, and `v` has not been moved from yet.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  ValueObject<V>* o = as_value<V>(self);
  // tp_alloc returns zeroed memory in which only the object header is set up. Both members are
  // therefore constructed in place before anything can read or destroy them.
  new (&o->borrow) BorrowCounter(0);
  new (&o->value) V(std::move(v));
  return self;
}

PyObject* text(const std::string& s) { return to_str(s); }

// The instance size comes from V, which ties a type to one kind of value. Without the base-type
// flag Python code cannot subclass it, and with instantiation disallowed a call on the class
// raises TypeError, leaving wrap as the way to make instances. No garbage collection flag is
// needed, as the values hold no Python references.
template <class V>
constexpr PyType_Spec spec_of(const char* name, PyType_Slot* slots) {
  return PyType_Spec{name, sizeof(ValueObject<V>), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
}

// ---- PyWorkflowHandle ---------------------------------------------------------

using Handle = WorkflowHandleValue;

PyObject* handle_run_id(const Handle& v) { return text(v.run_id); }
PyObject* handle_name(const Handle& v) { return text(v.name); }
PyObject* handle_definition_id(const Handle& v) { return text(v.definition_id); }
// The definition id is left out of the text: a run `r1` of `etl` shows as
// PyWorkflowHandle(run_id='r1', name='etl').
PyObject* handle_repr(const Handle& v) {
  return to_str(fmt::format("PyWorkflowHandle(run_id='{}', name='{}')", v.run_id, v.name));
}

// The first null after the getter is the setter, which makes the attribute read-only: assigning to
// it raises AttributeError. The all-null row ends the table. Python's descriptors keep pointers
// into this array, so it must live as long as the type.
PyGetSetDef handle_getset[] = {
    {"run_id", getter<Handle, handle_run_id>, nullptr, nullptr, nullptr},
    {"name", getter<Handle, handle_name>, nullptr, nullptr, nullptr},
    {"definition_id", getter<Handle, handle_definition_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slot values are untyped pointers, hence the casts; the compiler cannot tell if a function has
// the wrong shape for its slot. The entry with id 0 ends the list.
PyType_Slot handle_slots[] = {
    {Py_tp_doc, const_cast<char*>("Opaque handle returned from `PyQueue::submit_workflow`.")},
    {Py_tp_getset, handle_getset},
    {Py_tp_repr, reinterpret_cast<void*>(repr<Handle, handle_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Handle>)},
    {0, nullptr},
};

// ---- PyWorkflowRunStatus ------------------------------------------------------

using Status = WorkflowRunStatusValue;

PyObject* status_run_id(const Status& v) { return text(v.run_id); }
// The snapshot already holds the state as text, so no name lookup is needed, unlike in run_state.
PyObject* status_state(const Status& v) { return text(v.state); }
PyObject* status_started_at(const Status& v) { return to_optional_int(v.started_at); }
PyObject* status_completed_at(const Status& v) { return to_optional_int(v.completed_at); }
PyObject* status_error(const Status& v) { return to_optional_str(v.error); }
// `nodes` counts list entries and not distinct names. Entries a, b, a show as nodes=3, while
// node_statuses returns a dict with two keys.
PyObject* status_repr(const Status& v) {
  return to_str(
      fmt::format("PyWorkflowRunStatus(run_id='{}', state='{}', nodes={})", v.run_id, v.state, v.nodes.size()));
}

// A new dict on every call: node name -> {"status", "job_id", "error"}; a
// name listed twice keeps its later entry.
PyObject* node_statuses(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    // The fastcall convention passes arguments through unchecked, so a method without parameters
    // still has to parse in order to notice any that were given.
    static constexpr Params kParams{"PyWorkflowRunStatus.node_statuses", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Covers the whole loop, which walks the stored vector by reference.
    Borrow b = Borrow::shared(as_value<Status>(self)->borrow);
    if (!b) return nullptr;
    // Ref owns the dict, so each early return below also releases a partly filled result.
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (const NodeStatusEntry& n : as_value<Status>(self)->value.nodes) {
      Ref status = Ref::steal(to_str(n.status));
      Ref job_id = Ref::steal(to_optional_str(n.job_id));
      Ref error = Ref::steal(to_optional_str(n.error));
      Ref name = Ref::steal(to_str(n.node_name));
      Ref inner = Ref::steal(PyDict_New());
      // One test covers all five objects. If one is null the others are released by their Refs,
      // and no null reaches the dict calls.
      if (!status || !job_id || !error || !name || !inner) return nullptr;
      // The dict setters take references of their own, so the Refs still release theirs at the end
      // of each round. The inner dict goes into `out` last, once its three keys are in place.
      if (PyDict_SetItemString(inner.get(), "status", status.get()) < 0 ||
          PyDict_SetItemString(inner.get(), "job_id", job_id.get()) < 0 ||
          PyDict_SetItemString(inner.get(), "error", error.get()) < 0 ||
          PyDict_SetItem(out.get(), name.get(), inner.get()) < 0)
        return nullptr;
    }
    // Passes ownership to the caller; returning get() instead would let the Ref destroy the dict
    // on the way out.
    return out.release();
  });
}

PyGetSetDef status_getset[] = {
    {"run_id", getter<Status, status_run_id>, nullptr, nullptr, nullptr},
    {"state", getter<Status, status_state>, nullptr, nullptr, nullptr},
    {"started_at", getter<Status, status_started_at>, nullptr, nullptr, nullptr},
    {"completed_at", getter<Status, status_completed_at>, nullptr, nullptr, nullptr},
    {"error", getter<Status, status_error>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must agree with the C signature: fastcall with keywords passes an argument array, a
// count and a tuple of keyword names. The docstring's first line, up to the `--` marker, is what
// Python shows as the signature.
PyMethodDef status_methods[] = {
    {"node_statuses", KESTAL_FASTCALL(node_statuses), METH_FASTCALL | METH_KEYWORDS,
     "node_statuses($self)\n--\n\n"
     "Return per-node status as a dict keyed by node name.\n\n"
     "Each value is a dict with keys `status`, `job_id`, and `error`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot status_slots[] = {
    {Py_tp_doc, const_cast<char*>("Snapshot of a workflow run's state and per-node status.")},
    {Py_tp_getset, status_getset},
    {Py_tp_methods, status_methods},
    {Py_tp_repr, reinterpret_cast<void*>(repr<Status, status_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<Status>)},
    {0, nullptr},
};

// ---- PyWorkflowRun ------------------------------------------------------------

PyObject* run_id(const WorkflowRun& r) { return text(r.id); }
PyObject* run_definition_id(const WorkflowRun& r) { return text(r.definition_id); }
// The record's state is turned into its name on each read, and run_repr uses the same lookup, so
// attribute and repr agree.
PyObject* run_state(const WorkflowRun& r) { return to_str(workflow::state_name(r.state)); }
PyObject* run_params(const WorkflowRun& r) { return to_optional_str(r.params); }
PyObject* run_started_at(const WorkflowRun& r) { return to_optional_int(r.started_at); }
PyObject* run_completed_at(const WorkflowRun& r) { return to_optional_int(r.completed_at); }
PyObject* run_error(const WorkflowRun& r) { return to_optional_str(r.error); }
PyObject* run_parent_run_id(const WorkflowRun& r) { return to_optional_str(r.parent_run_id); }
PyObject* run_parent_node_name(const WorkflowRun& r) { return to_optional_str(r.parent_node_name); }
// Not an optional field, unlike the start and completion times, so it is always read as an int.
PyObject* run_created_at(const WorkflowRun& r) { return PyLong_FromLongLong(r.created_at); }
PyObject* run_repr(const WorkflowRun& r) {
  return to_str(fmt::format("PyWorkflowRun(id='{}', state='{}')", r.id, workflow::state_name(r.state)));
}

// The object stores the whole core record, but a field is visible to Python only through a row
// here. Exposing another one takes a reader function and a row.
PyGetSetDef run_getset[] = {
    {"id", getter<WorkflowRun, run_id>, nullptr, nullptr, nullptr},
    {"definition_id", getter<WorkflowRun, run_definition_id>, nullptr, nullptr, nullptr},
    {"state", getter<WorkflowRun, run_state>, nullptr, nullptr, nullptr},
    {"params", getter<WorkflowRun, run_params>, nullptr, nullptr, nullptr},
    {"started_at", getter<WorkflowRun, run_started_at>, nullptr, nullptr, nullptr},
    {"completed_at", getter<WorkflowRun, run_completed_at>, nullptr, nullptr, nullptr},
    {"error", getter<WorkflowRun, run_error>, nullptr, nullptr, nullptr},
    {"parent_run_id", getter<WorkflowRun, run_parent_run_id>, nullptr, nullptr, nullptr},
    {"parent_node_name", getter<WorkflowRun, run_parent_node_name>, nullptr, nullptr, nullptr},
    {"created_at", getter<WorkflowRun, run_created_at>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One row of the dashboard's workflow-run listing (/api/workflows/runs).\n\n"
                    "It mirrors the core `WorkflowRun` record but holds the state as text, so\n"
                    "that the shape Python sees stays stable when new states are added.\n\n"
                    "It exposes only the fields the dashboard shows.")},
    {Py_tp_getset, run_getset},
    {Py_tp_repr, reinterpret_cast<void*>(repr<WorkflowRun, run_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<WorkflowRun>)},
    {0, nullptr},
};

// ---- PyWorkflowRunNode --------------------------------------------------------

PyObject* node_name(const WorkflowNode& n) { return text(n.node_name); }
// Converted by status_name on each read, as in node_repr; NodeStatusEntry, by contrast, carries
// its status as ready text.
PyObject* node_status(const WorkflowNode& n) { return to_str(workflow::status_name(n.status)); }
PyObject* node_job_id(const WorkflowNode& n) { return to_optional_str(n.job_id); }
PyObject* node_result_hash(const WorkflowNode& n) { return to_optional_str(n.result_hash); }
PyObject* node_fan_out_count(const WorkflowNode& n) { return to_optional_int(n.fan_out_count); }
PyObject* node_started_at(const WorkflowNode& n) { return to_optional_int(n.started_at); }
PyObject* node_completed_at(const WorkflowNode& n) { return to_optional_int(n.completed_at); }
PyObject* node_error(const WorkflowNode& n) { return to_optional_str(n.error); }
PyObject* node_compensation_job_id(const WorkflowNode& n) { return to_optional_str(n.compensation_job_id); }
PyObject* node_compensation_started_at(const WorkflowNode& n) { return to_optional_int(n.compensation_started_at); }
PyObject* node_compensation_completed_at(const WorkflowNode& n) {
  return to_optional_int(n.compensation_completed_at);
}
PyObject* node_compensation_error(const WorkflowNode& n) { return to_optional_str(n.compensation_error); }
PyObject* node_repr(const WorkflowNode& n) {
  return to_str(
      fmt::format("PyWorkflowRunNode(node_name='{}', status='{}')", n.node_name, workflow::status_name(n.status)));
}

PyGetSetDef node_getset[] = {
    {"node_name", getter<WorkflowNode, node_name>, nullptr, nullptr, nullptr},
    {"status", getter<WorkflowNode, node_status>, nullptr, nullptr, nullptr},
    {"job_id", getter<WorkflowNode, node_job_id>, nullptr, nullptr, nullptr},
    {"result_hash", getter<WorkflowNode, node_result_hash>, nullptr, nullptr, nullptr},
    {"fan_out_count", getter<WorkflowNode, node_fan_out_count>, nullptr, nullptr, nullptr},
    {"started_at", getter<WorkflowNode, node_started_at>, nullptr, nullptr, nullptr},
    {"completed_at", getter<WorkflowNode, node_completed_at>, nullptr, nullptr, nullptr},
    {"error", getter<WorkflowNode, node_error>, nullptr, nullptr, nullptr},
    {"compensation_job_id", getter<WorkflowNode, node_compensation_job_id>, nullptr, nullptr, nullptr},
    {"compensation_started_at", getter<WorkflowNode, node_compensation_started_at>, nullptr, nullptr, nullptr},
    {"compensation_completed_at", getter<WorkflowNode, node_compensation_completed_at>, nullptr, nullptr, nullptr},
    {"compensation_error", getter<WorkflowNode, node_compensation_error>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot node_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One node entry of the dashboard's run detail view (/api/workflows/runs/{run_id}).\n\n"
                    "It includes the compensation columns, so that the dashboard can show a\n"
                    "node's compensation without an extra query.")},
    {Py_tp_getset, node_getset},
    {Py_tp_repr, reinterpret_cast<void*>(repr<WorkflowNode, node_repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<WorkflowNode>)},
    {0, nullptr},
};

}  // namespace

// The spec is a function-local static, built on the first call, so the returned pointer stays
// valid for the rest of the program. The other spec functions work the same way.
PyType_Spec* workflow_handle_type_spec() {
  static PyType_Spec spec = spec_of<Handle>("PyWorkflowHandle", handle_slots);
  return &spec;
}
PyType_Spec* workflow_run_status_type_spec() {
  static PyType_Spec spec = spec_of<Status>("PyWorkflowRunStatus", status_slots);
  return &spec;
}
PyType_Spec* workflow_run_type_spec() {
  static PyType_Spec spec = spec_of<WorkflowRun>("PyWorkflowRun", run_slots);
  return &spec;
}
PyType_Spec* workflow_run_node_type_spec() {
  static PyType_Spec spec = spec_of<WorkflowNode>("PyWorkflowRunNode", node_slots);
  return &spec;
}

// The type object chosen must come from the spec for the same value type, because tp_alloc takes
// the instance size from it. Pairing the wrong two would construct the value in a block of the
// wrong size and later run the wrong destructor. This holds for each wrap function below.
PyObject* wrap_workflow_handle(ModuleState* st, WorkflowHandleValue&& v) {
  return wrap(st->workflow_handle_type, std::move(v));
}
PyObject* wrap_workflow_run_status(ModuleState* st, WorkflowRunStatusValue&& v) {
  return wrap(st->workflow_run_status_type, std::move(v));
}
// The core record is moved in whole, with no separate value struct in between, so the caller's
// record is left moved-from on success.
PyObject* wrap_workflow_run(ModuleState* st, workflow::WorkflowRun&& run) {
  return wrap(st->workflow_run_type, std::move(run));
}
PyObject* wrap_workflow_run_node(ModuleState* st, workflow::WorkflowNode&& node) {
  return wrap(st->workflow_run_node_type, std::move(node));
}

}  // namespace kestal::py
