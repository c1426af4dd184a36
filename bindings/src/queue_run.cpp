// PyQueue run bookkeeping (shutdown requests shared with running workers) and
// schema migrations.
#include <cstddef>
#include <mutex>
#include <utility>

#include "convert.hpp"
#include "queue.hpp"
#include "workflow/store_slot.hpp"

namespace kestal::py {

// Each call has to be matched by one end_run, because the count decides when a shutdown request is
// cleared and how many returned marks may be kept. A pending request is left as it is, so a run
// that starts after the request still finds it.
void RunBookkeeping::begin_run() {
  std::lock_guard lock(mu);
  ++live_runs_;
}

void RunBookkeeping::end_run() {
  std::lock_guard lock(mu);
  // Tested before the count goes down, so a count of 1 means this is the last run. With two live
  // runs the first end_run leaves the request standing and lowers the count to 1; the second
  // clears it.
  if (live_runs_ <= 1) shutdown_requested = false;
  // An unmatched end_run leaves the count at zero instead of taking it below.
  if (live_runs_ > 0) --live_runs_;
  // No more marks are kept than there are live runs. New marks are added at the back, so the
  // oldest go first: with three marks and one live run left, the first two are erased. When the
  // last run ends, all of them go.
  if (returned_.size() > live_runs_)
    returned_.erase(returned_.begin(), returned_.end() - static_cast<std::ptrdiff_t>(live_runs_));
}

void RunBookkeeping::keep_returned(worker::RunUnderWay mark) {
  std::lock_guard lock(mu);
  // Keeps to the same bound as end_run. A mark that arrives when there are already as many marks
  // as live runs, or when no run is live, is not stored and ends with the parameter.
  if (returned_.size() < live_runs_) returned_.push_back(std::move(mark));
}

namespace {

PyObject* begin_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.begin_run", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Calls the member of the same name on the queue's bookkeeping, which takes the mutex itself;
    // this wrapper must not hold it.
    q.run_bookkeeping.get().begin_run();
    Py_RETURN_NONE;
  });
}

PyObject* end_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.end_run", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    q.run_bookkeeping.get().end_run();
    Py_RETURN_NONE;
  });
}

PyObject* request_shutdown(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.request_shutdown", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    RunBookkeeping& r = q.run_bookkeeping.get();
    // The mutex is held over both steps, so an end_run on another thread cannot clear the request
    // between setting the flag and cutting the limits.
    std::lock_guard lock(r.mu);
    r.shutdown_requested = true;
    // The flag alone would leave the limits listed in `writing` at their old ends; each one is
    // given the present moment as its end instead.
    for (auto& limit : r.writing) limit->end_by(std::chrono::steady_clock::now());
    Py_RETURN_NONE;
  });
}

PyObject* migrate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.migrate", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // A migration applied stays applied, and the next call goes on from it:
    // a Ctrl-C ends the call wherever it waits, as it ends a read.
    auto report = read_until_signal([&]() -> Result<schema::MigrationReport> {
      // The first step that fails ends the lambda with its error, and the steps after it do not
      // run. check_floor gets true because the migrations have just run, so it need not ask
      // whether the schema exists.
      KESTAL_TRY_ASSIGN(auto r, q.storage->migrate());
      // The floor is judged after the migrations, which stay applied.
      KESTAL_TRY(check_floor(*q.storage, true));
      // Then the workflow tables, with their own bookkeeping.
      KESTAL_TRY_ASSIGN(r.workflow_applied, q.workflow->run_migrations());
      // One report carries both lists: the core changes from the storage and the workflow changes
      // added to it above.
      return r;
    });
    if (!report) return raise_core(report.error());
    Ref applied = Ref::steal(to_str_list(report->applied));
    Ref workflow_applied = Ref::steal(to_str_list(report->workflow_applied));
    Ref archived = Ref::steal(PyLong_FromUnsignedLongLong(report->archived_jobs));
    if (!applied || !workflow_applied || !archived) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    // PyDict_SetItemString takes its own reference and does not steal one. The Ref holders
    // therefore still drop theirs, and Py_True and Py_False can be passed as they are. On a
    // failure the half-filled dict is freed with `d`.
    if (!d || PyDict_SetItemString(d.get(), "applied", applied.get()) < 0 ||
        PyDict_SetItemString(d.get(), "workflow_applied", workflow_applied.get()) < 0 ||
        PyDict_SetItemString(d.get(), "archived_jobs", archived.get()) < 0 ||
        PyDict_SetItemString(d.get(), "schemaless", report->schemaless ? Py_True : Py_False) < 0)
      return nullptr;
    return d.release();
  });
}

PyObject* is_migrated(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.is_migrated", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Asks the core storage alone, so a true answer says nothing about the workflow tables, which
    // migrate() brings up separately.
    auto migrated = read_until_signal([&] { return q.storage->is_migrated(); });
    if (!migrated) return raise_core(migrated.error());
    return PyBool_FromLong(*migrated);
  });
}

}  // namespace

// queue_methods() in queue_setup.cpp copies these entries into the type's single method table and
// stops at the null name.
PyMethodDef queue_run_methods[] = {
    {"begin_run", KESTAL_FASTCALL(begin_run), METH_FASTCALL | METH_KEYWORDS,
     "begin_run($self)\n--\n\n"
     "Register a `run_worker` call as live.\n\n"
     "Called from Python at the top of `run_worker`, not from the native loop: a\n"
     "run still in its Python start-up must be visible here, or a sibling could\n"
     "finish, clear the request as the apparent last run, and leave the starting\n"
     "one with nothing to find."},
    {"end_run", KESTAL_FASTCALL(end_run), METH_FASTCALL | METH_KEYWORDS,
     "end_run($self)\n--\n\n"
     "Retire a `run_worker` call, clearing the request once the last one ends.\n\n"
     "Only the last run out clears the request: while siblings are still live\n"
     "the request is still theirs to act on, and clearing it then would start\n"
     "the next `run_worker` unstopped."},
    {"request_shutdown", KESTAL_FASTCALL(request_shutdown), METH_FASTCALL | METH_KEYWORDS,
     "request_shutdown($self)\n--\n\n"
     "Signal the worker to shut down gracefully.\n\n"
     "The request is held until the runs it was aimed at have finished, so it is\n"
     "safe to call at any point in a worker's life, including while one is still\n"
     "starting (the Python half registers periodic schedules and builds the task\n"
     "registry before the loop exists)."},
    {"migrate", KESTAL_FASTCALL(migrate), METH_FASTCALL | METH_KEYWORDS,
     "migrate($self)\n--\n\n"
     "Apply any pending schema changes and report what ran, as a dict:\n"
     "the keys are applied, workflow_applied, archived_jobs and schemaless.\n"
     "The call is idempotent; a current database reports empty lists."},
    {"is_migrated", KESTAL_FASTCALL(is_migrated), METH_FASTCALL | METH_KEYWORDS,
     "is_migrated($self)\n--\n\n"
     "Whether the core schema has been applied. A catalog read, never DDL, so\n"
     "a queue that gates its own migrations can still tell an empty database\n"
     "apart from one another process already migrated."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
