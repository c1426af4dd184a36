/*
 * Collects workflow steps from Python and turns them into a DAG document and a metadata document.
 * The state has three parts that must describe the same steps: the graph, the metadata map and the
 * list of names. add_step is the only method that changes them, and it converts and checks its
 * input before touching any. The methods run through builder_method, which takes an exclusive
 * borrow for add_step and a shared one for the readers. serialize leaves the state unchanged, so
 * more steps may be added afterwards.
 */
#include "builder.hpp"

#include <fmt/format.h>

#include <new>
#include <string>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/dag/dag.hpp"
#include "kestal/workflow/step_metadata.hpp"
#include "kestal/workflow/submission.hpp"
#include "queue.hpp"

namespace kestal::py {

namespace {

// Each step that add_step completes has one node in dag, one entry in metadata and one in names.
struct BuilderState {
  dag::Dag dag;
  std::vector<std::string> names;  // in the order the steps were added
  workflow::StepMetadataMap metadata;
};

// Python allocates this struct as raw memory and runs no C++ constructors, so builder_new sets up
// the borrow counter and b by hand, and b is an owning pointer that builder_dealloc deletes.
struct BuilderObject {
  PyObject_HEAD
  BorrowCounter borrow;
  BuilderState* b;
};

BuilderObject* as_builder(PyObject* self) { return reinterpret_cast<BuilderObject*>(self); }

// The DAG's own text for the edge `step -> step`, which would close a cycle.
std::string self_cycle_text(const std::string& step) {
  // A throwaway graph with one node lets the DAG word its own refusal, so the real graph is not
  // touched to obtain the message.
  dag::Dag scratch;
  (void)scratch.add_node(step);
  auto refused = scratch.add_edge(step, step);
  // A true result means the edge was accepted and there is no error to read, so a fixed text
  // stands in.
  return refused ? std::string("Cycle detected") : refused.error().message();
}

// Why adding `name` after `after` would fail, in the order the DAG would
// report it, or nothing. Checked before anything changes, so that a refused
// step leaves no node or edge behind: a half-added step would be serialized
// without metadata and could never be added again.
std::optional<std::string> refusal(const dag::Dag& dag, const std::string& name,
                                   const std::vector<std::string>& after) {
  // node_index succeeds when the name is already in the graph, which here means a duplicate.
  if (dag.node_index(name)) return fmt::format("add_node failed: {}", dag::DagError::duplicate_node(name).message());
  for (const auto& pred : after) {
    // This test must precede the lookup. The step is not in the graph yet, so after=["b"] for a
    // new step b would otherwise be reported as an unknown node instead of a cycle.
    if (pred == name) return fmt::format("add_edge failed: {}", self_cycle_text(name));
    // Predecessors are tried in the order given, so the first bad one decides the message.
    if (auto found = dag.node_index(pred); !found) return fmt::format("add_edge failed: {}", found.error().message());
  }
  return std::nullopt;
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded(type, [&]() -> PyObject* {
    static constexpr Params kParams{"PyWorkflowBuilder", {}, 0};
    if (!parse(kParams, args, kwargs)) return nullptr;
    // Created before the Python object, so a throwing allocation leaves no object without state;
    // if tp_alloc fails, the unique_ptr frees it.
    auto state = std::make_unique<BuilderState>();
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&as_builder(self)->borrow) BorrowCounter(0);
    // Ownership passes to the object only now that nothing further can fail.
    as_builder(self)->b = state.release();
    return self;
  });
}

void builder_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete as_builder(self)->b;
  type->tp_free(self);
  // The instance held a reference to its heap type, given back last because tp_free is reached
  // through the type.
  Py_DECREF(type);
}

// Common frame of the methods: it takes the borrow, holds it while body runs and returns null when
// the borrow is refused. body gets the state by reference and must not keep it past the call.
template <class F>
PyObject* builder_method(PyObject* self, bool exclusive, F&& body) noexcept {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    Borrow borrow = exclusive ? Borrow::exclusive(as_builder(self)->borrow) : Borrow::shared(as_builder(self)->borrow);
    if (!borrow) return nullptr;
    return body(*as_builder(self)->b);
  });
}

PyObject* add_step(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyWorkflowBuilder.add_step",
                                  {"name", "task_name", "after", "queue", "max_retries", "timeout_ms", "priority",
                                   "args_template", "kwargs_template", "fan_out", "fan_in", "condition"},
                                  2};
  // Exclusive from before the arguments are parsed, so Python code run by a conversion cannot use
  // this builder halfway through the call.
  return builder_method(self, true, [&](BuilderState& b) -> PyObject* {
    std::string name;
    workflow::StepMetadata m;
    std::optional<std::vector<std::string>> after;
    // Every argument is converted before the builder changes: a wrong type changes nothing.
    if (!parse(kParams, args, nargs, kwnames, name, m.task_name, after, m.queue, m.max_retries, m.timeout_ms,
               m.priority, m.args_template, m.kwargs_template, m.fan_out, m.fan_in, m.condition))
      return nullptr;
    if (!step_job_values_ok(m.queue, m.timeout_ms)) return nullptr;
    // `after` left out or None means no predecessors, which makes the step a root of the graph.
    const std::vector<std::string> preds = after.value_or(std::vector<std::string>{});
    if (auto why = refusal(b.dag, name, preds)) return raise(PyExc_ValueError, *why);
    // The node has to exist before edges can point to it. refusal has already ruled out a
    // duplicate name and unknown predecessors, so the error branches here are a second line of
    // defence.
    if (auto added = b.dag.add_node(name); !added)
      return raise(PyExc_ValueError, fmt::format("add_node failed: {}", added.error().message()));
    // Edges run from predecessor to step: add_step("c", "t", after=["a", "b"]) adds a -> c and b
    // -> c.
    for (const auto& pred : preds)
      if (auto edge = b.dag.add_edge(pred, name); !edge)
        return raise(PyExc_ValueError, fmt::format("add_edge failed: {}", edge.error().message()));
    // The map copies the name as its key, because name is still needed below.
    b.metadata.insert_or_assign(name, std::move(m));
    // The name is moved only here, after its last other use.
    b.names.push_back(std::move(name));
    Py_RETURN_NONE;
  });
}

PyObject* step_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyWorkflowBuilder.step_count", {}, 0};
  return builder_method(self, false, [&](BuilderState& b) -> PyObject* {
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    return PyLong_FromSize_t(b.names.size());
  });
}

// Returns a new list, so changes the caller makes to it do not reach the builder.
PyObject* step_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyWorkflowBuilder.step_names", {}, 0};
  return builder_method(self, false, [&](BuilderState& b) -> PyObject* {
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    return to_str_list(b.names);
  });
}

PyObject* serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyWorkflowBuilder.serialize", {}, 0};
  return builder_method(self, false, [&](BuilderState& b) -> PyObject* {
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto dag_json = b.dag.to_json();
    if (!dag_json) return raise(PyExc_RuntimeError, fmt::format("DAG to_json failed: {}", dag_json.error().message()));
    const std::string metadata = workflow::write_step_metadata_map(b.metadata);
    // The graph goes out as bytes and the metadata as str, the two types the method documents for
    // its tuple.
    Ref dag_bytes = Ref::steal(PyBytes_FromStringAndSize(dag_json->data(), static_cast<Py_ssize_t>(dag_json->size())));
    Ref metadata_text = Ref::steal(to_str(metadata));
    if (!dag_bytes || !metadata_text) return nullptr;
    // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
    return PyTuple_Pack(2, dag_bytes.get(), metadata_text.get());
  });
}

PyMethodDef builder_methods[] = {
    {"add_step", KESTAL_FASTCALL(add_step), METH_FASTCALL | METH_KEYWORDS,
     "add_step($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
     "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)\n--\n\n"
     "Add a step to the workflow.\n\n"
     "`after` lists the names of predecessor steps that must complete before\n"
     "this step runs. All predecessors must already have been added."},
    {"step_count", KESTAL_FASTCALL(step_count), METH_FASTCALL | METH_KEYWORDS,
     "step_count($self)\n--\n\n"
     "Return the number of steps added."},
    {"step_names", KESTAL_FASTCALL(step_names), METH_FASTCALL | METH_KEYWORDS,
     "step_names($self)\n--\n\n"
     "Return the names of steps in insertion order."},
    {"serialize", KESTAL_FASTCALL(serialize), METH_FASTCALL | METH_KEYWORDS,
     "serialize($self)\n--\n\n"
     "Serialize the DAG and its step metadata for storage.\n\n"
     "Returns `(dag_bytes, step_metadata_json)`:\n"
     "- `dag_bytes`: the UTF-8 JSON of the DAG's `SerializableGraph`, without payloads;\n"
     "- `step_metadata_json`: the JSON of the map from step name to `StepMetadata`."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot builder_slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorkflowBuilder()\n--\n\n"
                                  "Builder for a workflow DAG.\n\n"
                                  "Construct in Python, add steps, then call `serialize()` to produce\n"
                                  "`(dag_json_bytes, step_metadata_json)` for submission.")},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(builder_dealloc)},
    {Py_tp_methods, builder_methods},
    {0, nullptr},
};

}  // namespace

// The spec is static, so the returned pointer stays valid for the life of the program.
PyType_Spec* workflow_builder_type_spec() {
  static PyType_Spec spec = {
      "PyWorkflowBuilder",
      sizeof(BuilderObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      builder_slots,
  };
  return &spec;
}

bool step_job_values_ok(std::optional<std::string_view> queue, std::optional<std::int64_t> timeout_ms) {
  // raise sets the Python error; the comma drops its result so that the function returns false.
  if (auto why = workflow::step_job_fault(queue, timeout_ms)) return raise(PyExc_ValueError, *why), false;
  return true;
}

}  // namespace kestal::py
