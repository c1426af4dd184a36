// The read-only workflow methods of PyQueue: one run's status and detail,
// run listings by page and by keyset cursor, a run's graph document and the
// node data of an earlier run.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "kestal/common/try.hpp"
#include "kestal/rules/cursor.hpp"
#include "method_frame.hpp"
#include "values.hpp"

namespace kestal::py {

namespace {

using workflow::WorkflowNode;
using workflow::WorkflowRun;
using workflow::WorkflowState;
using workflow::WorkflowStore;
using workflow_ops::opt_str;
using workflow_ops::with_store;

// Workflow records are read here and handed to Python as value objects, tuples and bytes. Methods
// that need one run do their reads inside a single with_store call and raise ValueError if the run
// does not exist, except get_base_run_node_data, which reads only the nodes. The two listings
// fetch the store first, check their filters with the interpreter lock held, and then query. They
// share the state filter, the page limit and the list builder, and differ in how a page is found:
// by offset, or by the position of the last run seen.
constexpr std::int64_t kMaxPage = 500;

// What one read of a run brings back. An empty run means that it was not found, and the nodes are
// then empty too; a store failure is not shown here but in the Result around it.
struct RunWithNodes {
  std::optional<WorkflowRun> run;
  std::vector<WorkflowNode> nodes;
};

// Meant to run inside with_store, so it must not touch Python objects. That is why a missing run
// is reported as data and turned into an exception later by the caller.
Result<RunWithNodes> run_with_nodes(WorkflowStore& store, const std::string& run_id) {
  RunWithNodes out;
  KESTAL_TRY_ASSIGN(out.run, store.get_run(run_id));
  // A missing run is a successful result with an empty run, which keeps it apart from a store
  // failure: the first becomes ValueError, the second RuntimeError.
  if (!out.run) return out;
  KESTAL_TRY_ASSIGN(out.nodes, store.list_nodes(run_id));
  return out;
}

// Sets a Python exception, so it may be called only after with_store has returned and the
// interpreter lock is held again.
PyObject* run_not_found(const std::string& run_id) {
  return raise(PyExc_ValueError, fmt::format("workflow run '{}' not found", run_id));
}

// Empties the runs as it wraps them, so anything the caller still needs from the vector must be
// read before this call. On a failure the half-filled list is dropped with its Ref.
PyObject* runs_list(ModuleState* st, std::vector<WorkflowRun>&& runs) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    PyObject* item = wrap_workflow_run(st, std::move(runs[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Out-of-range limits are adjusted, not refused: 0 and -5 become 1, 50 stays 50, and 900 becomes
// 500. The lower bound of 1 also means that a page reaching its limit holds at least one run.
std::int64_t clamp_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, kMaxPage); }

// The state filter of the listings; false with ValueError for a text that
// names no state.
bool state_filter(const std::optional<std::string>& text, std::optional<WorkflowState>& out) {
  // No text means no filter: `out` stays empty and the query covers every state. An empty string
  // does not count as absent and goes on to parse_state.
  if (!text) return true;
  out = workflow::parse_state(*text);
  if (out) return true;
  raise(PyExc_ValueError, fmt::format("invalid workflow state: {}", *text));
  return false;
}

// Builds a reduced view of the run: state and times, and for each node its name, status, job and
// error. get_workflow_run_detail gives the full records.
PyObject* get_workflow_run_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_workflow_run_status", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    auto got = with_store(q, [&](WorkflowStore& store) { return run_with_nodes(store, run_id); });
    if (!got) return raise_core_as(PyExc_RuntimeError, got.error());
    if (!got->run) return run_not_found(run_id);
    // A reference into `got`, whose strings are moved out below. The not-found message above uses
    // the run_id argument, so it does not depend on them.
    WorkflowRun& run = *got->run;
    // The braces fill the fields by position, so the order must match WorkflowRunStatusValue. The
    // last field, the node list, starts empty and is filled next.
    WorkflowRunStatusValue v{std::move(run.id), std::string(workflow::state_name(run.state)), run.started_at,
                             run.completed_at, std::move(run.error), {}};
    v.nodes.reserve(got->nodes.size());
    for (auto& n : got->nodes)
      v.nodes.push_back(NodeStatusEntry{std::move(n.node_name), std::string(workflow::status_name(n.status)),
                                        std::move(n.job_id), std::move(n.error)});
    return wrap_workflow_run_status(st, std::move(v));
  });
}

// Does the same read as the status method but wraps the complete run and nodes, keeping the nodes
// in the order the store gave them.
PyObject* get_workflow_run_detail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_workflow_run_detail", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    auto got = with_store(q, [&](WorkflowStore& store) { return run_with_nodes(store, run_id); });
    if (!got) return raise_core_as(PyExc_RuntimeError, got.error());
    if (!got->run) return run_not_found(run_id);
    // Moving the run out leaves the nodes untouched, as they are a separate member of `got`.
    Ref run = Ref::steal(wrap_workflow_run(st, std::move(*got->run)));
    Ref nodes = Ref::steal(PyList_New(static_cast<Py_ssize_t>(got->nodes.size())));
    if (!run || !nodes) return nullptr;
    for (std::size_t i = 0; i < got->nodes.size(); ++i) {
      PyObject* item = wrap_workflow_run_node(st, std::move(got->nodes[i]));
      if (!item) return nullptr;
      PyList_SET_ITEM(nodes.get(), static_cast<Py_ssize_t>(i), item);
    }
    // The tuple takes its own references, so the Refs can release theirs on return.
    return PyTuple_Pack(2, run.get(), nodes.get());
  });
}

// Pages by offset. The work is split into two reads instead of one with_store call because the
// state check between them may raise, which needs the interpreter lock.
PyObject* list_workflow_runs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_workflow_runs", {"definition_name", "state", "limit", "offset"}, 0};
    std::optional<std::string> name, state_text;
    std::int64_t limit = 50, offset = 0;
    if (!parse(kParams, args, nargs, kwnames, name, state_text, limit, offset)) return nullptr;
    // The store is fetched before the state is read, as every workflow
    // method fetches it right after its arguments.
    auto store = read_until_signal([&] { return q.workflow->store(); });
    // With both an unavailable store and a bad state text the caller sees RuntimeError, because
    // this check comes first.
    if (!store) return raise_core_as(PyExc_RuntimeError, store.error());
    std::optional<WorkflowState> state;
    if (!state_filter(state_text, state)) return nullptr;
    limit = clamp_limit(limit);
    // A negative offset is read as the start of the list, in the same lenient way as the limit.
    offset = std::max<std::int64_t>(offset, 0);
    // The view borrows from `name`, which outlives the query. Without a name it stays empty and
    // runs of every definition are listed.
    std::optional<std::string_view> name_view;
    if (name) name_view = *name;
    auto runs = read_until_signal([&] { return (*store)->list_runs(name_view, state, limit, offset); });
    if (!runs) return raise_core_as(PyExc_RuntimeError, runs.error());
    return runs_list(st, std::move(*runs));
  });
}

// Pages by position instead of by count, so runs added at the newest end between two calls do not
// shift the next page as they would with an offset.
PyObject* list_workflow_runs_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_workflow_runs_after", {"definition_name", "state", "limit", "after"}, 0};
    std::optional<std::string> name, state_text, after;
    std::int64_t limit = 50;
    if (!parse(kParams, args, nargs, kwnames, name, state_text, limit, after)) return nullptr;
    auto store = read_until_signal([&] { return q.workflow->store(); });
    if (!store) return raise_core_as(PyExc_RuntimeError, store.error());
    // The clamped value must also be the one compared with the page size below. For a limit of
    // 1000 a full page holds 500 runs; measured against 1000 it would look short, and paging would
    // stop too early.
    limit = clamp_limit(limit);
    std::optional<WorkflowState> state;
    if (!state_filter(state_text, state)) return nullptr;
    std::optional<workflow::RunPosition> position;
    // Without a cursor the position stays empty and the listing starts at the newest run.
    if (after) {
      auto cursor = parse_keyset_cursor(*after);
      // A cursor that cannot be parsed is a wrong argument, hence ValueError and not the
      // RuntimeError used for store failures.
      if (!cursor) return raise_core_as(PyExc_ValueError, cursor.error());
      // The same pair that is written into the next cursor below: the creation time and the id.
      // The id is needed because two runs may share a creation time.
      position = workflow::RunPosition{cursor->value, std::move(cursor->id)};
    }
    std::optional<std::string_view> name_view;
    if (name) name_view = *name;
    auto runs = read_until_signal([&] { return (*store)->list_runs_after(name_view, state, limit, position); });
    if (!runs) return raise_core_as(PyExc_RuntimeError, runs.error());
    // A full page always carries a cursor, even when nothing follows it.
    std::optional<std::string> next;
    // The cursor names the last run of the page: with limit 2 and runs created at 170 and 160, the
    // second with id "b", it is "160:b". If exactly four runs exist, the second page still has a
    // cursor, and a third call returns an empty list and None.
    if (static_cast<std::int64_t>(runs->size()) >= limit && !runs->empty())
      next = fmt::format("{}:{}", runs->back().created_at, runs->back().id);
    // This must come after the cursor has been built, because runs_list moves the ids out of the
    // runs.
    Ref list = Ref::steal(runs_list(st, std::move(*runs)));
    Ref cursor = Ref::steal(opt_str(next));
    if (!list || !cursor) return nullptr;
    return PyTuple_Pack(2, list.get(), cursor.get());
  });
}

// Follows the run to its definition and returns the stored bytes without parsing them.
PyObject* get_workflow_definition_dag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_workflow_definition_dag", {"run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    // Keeps the two lookups apart, so that the code after the read can tell a missing run from a
    // missing definition and raise a different exception for each.
    struct Found {
      std::optional<WorkflowRun> run;
      std::optional<workflow::WorkflowDefinition> def;
    };
    auto got = with_store(q, [&](WorkflowStore& store) -> Result<Found> {
      Found f;
      KESTAL_TRY_ASSIGN(f.run, store.get_run(run_id));
      if (!f.run) return f;
      // Reached only when the run exists, since the definition id is taken from it.
      KESTAL_TRY_ASSIGN(f.def, store.get_definition(f.run->definition_id));
      return f;
    });
    if (!got) return raise_core_as(PyExc_RuntimeError, got.error());
    if (!got->run) return raise(PyExc_ValueError, fmt::format("run '{}' not found", run_id));
    // The argument was right here, as the run was found; what is missing is a stored record, so
    // this is RuntimeError and not ValueError.
    if (!got->def)
      return raise(PyExc_RuntimeError, fmt::format("definition '{}' not found", got->run->definition_id));
    const Bytes& dag = got->def->dag_data;
    // The bytes are copied into the new Python object, so it stays valid after `got` is destroyed
    // on return. An empty document gives an empty bytes object.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(dag.data()), static_cast<Py_ssize_t>(dag.size()));
  });
}

// Gives only what is needed to compare nodes with an earlier run. The run itself is not looked up,
// so this method has no "not found" error of its own.
PyObject* get_base_run_node_data(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_base_run_node_data", {"base_run_id"}, 1};
    std::string run_id;
    if (!parse(kParams, args, nargs, kwnames, run_id)) return nullptr;
    auto nodes = with_store(q, [&](WorkflowStore& store) { return store.list_nodes(run_id); });
    if (!nodes) return raise_core_as(PyExc_RuntimeError, nodes.error());
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
      const WorkflowNode& n = (*nodes)[i];
      Ref name = Ref::steal(to_str(n.node_name));
      Ref status = Ref::steal(to_str(workflow::status_name(n.status)));
      // A node without a stored hash gives None in the third place, so every tuple has three
      // items.
      Ref hash = Ref::steal(opt_str(n.result_hash));
      if (!name || !status || !hash) return nullptr;
      PyObject* item = PyTuple_Pack(3, name.get(), status.get(), hash.get());
      // The list slots from here on are still empty; the Ref frees the list together with the
      // tuples already placed in it.
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

}  // namespace

// The method table of the read-only calls, ended by the row of nulls. The limit of 50 and the
// range 1..500 in the texts repeat the locals and kMaxPage, so they have to be changed together.
PyMethodDef queue_workflow_query_methods[] = {
    {"get_workflow_run_status", KESTAL_FASTCALL(get_workflow_run_status), METH_FASTCALL | METH_KEYWORDS,
     "get_workflow_run_status($self, run_id)\n--\n\n"
     "The run's state with the status of each of its nodes."},
    {"get_workflow_run_detail", KESTAL_FASTCALL(get_workflow_run_detail), METH_FASTCALL | METH_KEYWORDS,
     "get_workflow_run_detail($self, run_id)\n--\n\n"
     "The run and every one of its nodes, as (PyWorkflowRun, [PyWorkflowRunNode])."},
    {"list_workflow_runs", KESTAL_FASTCALL(list_workflow_runs), METH_FASTCALL | METH_KEYWORDS,
     "list_workflow_runs($self, definition_name=None, state=None, limit=50, offset=0)\n--\n\n"
     "One page of runs, newest first (limit clamped to 1..500)."},
    {"list_workflow_runs_after", KESTAL_FASTCALL(list_workflow_runs_after), METH_FASTCALL | METH_KEYWORDS,
     "list_workflow_runs_after($self, definition_name=None, state=None, limit=50, after=None)\n--\n\n"
     "One page of runs after a keyset cursor, newest first.\n\n"
     "Returns (runs, next cursor or None); a full page always carries a cursor."},
    {"get_workflow_definition_dag", KESTAL_FASTCALL(get_workflow_definition_dag), METH_FASTCALL | METH_KEYWORDS,
     "get_workflow_definition_dag($self, run_id)\n--\n\n"
     "The graph document of the run's definition, as stored."},
    {"get_base_run_node_data", KESTAL_FASTCALL(get_base_run_node_data), METH_FASTCALL | METH_KEYWORDS,
     "get_base_run_node_data($self, base_run_id)\n--\n\n"
     "(node_name, status, result_hash) of every node of an earlier run."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
