// PyQueue: the queue handle. The object owns one Storage for its lifetime with
// the queue-wide defaults; its methods live in queue_*.cpp by family, each a
// thin shell over one storage operation.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestal/common/fork.hpp"
#include "kestal/db/wait_limit.hpp"
#include "kestal/scheduler/task_runner.hpp"
#include "kestal/storage/storage.hpp"
#include "pyhelpers.hpp"
#include "worker/registry_row.hpp"

namespace kestal::py {

struct ModuleState;

namespace workflow_ops {
class WorkflowAccess;
}

// Whether workers started from this queue should stop. A request holds until
// the last live run has ended, so a run still starting when it came finds it.
// It also ends the store waits of the result writes under way, so that a
// store that does not answer cannot hold a run past its drain. The runs are
// those of one process: a child of fork() starts with none, no request and no
// writes under way (QueueState keeps one per process).
struct RunBookkeeping {
  std::mutex mu;
  // State below is protected by mu.
  bool shutdown_requested = false;
  std::vector<std::shared_ptr<db::WaitLimit>> writing;

  // These take mu themselves.
  // A run begins: it awaits the mark of a run that returns.
  void begin_run();
  // A run is retired: a request to stop ends with the last live run, and the
  // oldest marks beyond one a live run end (the run retired has returned,
  // its beats stopped).
  void end_run();
  // A run_worker returns: its mark is kept, oldest last, while a live run
  // awaits one (it is retired by end_run); otherwise it ends here. So the
  // marks never outnumber the live runs, whichever threads call.
  void keep_returned(worker::RunUnderWay mark);

 private:
  std::size_t live_runs_ = 0;
  std::vector<worker::RunUnderWay> returned_;
};

// The callback a running worker pool installs to hear of cancel requests for
// its jobs without polling storage. Taken under the mutex, called outside it.
// The pool is this process's: a child of fork() never forwards a cancel to
// its parent's (QueueState keeps one per process).
struct CancelSideChannel {
  std::mutex mu;
  Ref callback;  // protected by mu; touched only with the interpreter lock held
  // The running pool that forwards cancels to its jobs (the prefork pool);
  // protected by mu, its cancel() called outside it.
  std::shared_ptr<scheduler::TaskRunner> runner;
};

// History windows in milliseconds, each optional, in this order:
// archived_jobs, dead_letter, task_logs, task_metrics, job_errors.
using RetentionWindows = std::array<std::optional<std::int64_t>, 5>;

struct QueueState {
  std::shared_ptr<Storage> storage;
  std::string db_path;
  bool sqlite = false;  // the store is an SQLite file (not PostgreSQL or Redis)
  std::optional<std::string> ns;
  std::size_t workers = 0;
  std::int32_t default_retry = 3;
  std::int32_t default_priority = 0;
  std::int64_t default_timeout = 300;  // seconds
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::int32_t dlq_auto_retry_max = 1;
  std::optional<RetentionWindows> retention;
  std::uint64_t scheduler_poll_interval_ms = 50;
  std::uint32_t scheduler_reap_interval = 100;
  std::uint32_t scheduler_cleanup_interval = 1200;
  std::size_t scheduler_batch_size = 1;
  bool push_dispatch = false;
  bool auto_migrate = true;
  // A queue opened before the program forks serves the child as if the
  // child had opened it: the state of the parent's runs stays the parent's,
  // and a lock one of its threads held at the fork is never waited on.
  ProcessLocal<RunBookkeeping> run_bookkeeping;
  ProcessLocal<CancelSideChannel> cancel_side_channel;
  // The workflow store and its once-filled slot (workflow/store_slot.hpp).
  std::shared_ptr<workflow_ops::WorkflowAccess> workflow;
};

struct QueueObject {
  PyObject_HEAD
  BorrowCounter borrow;
  QueueState* q;  // null only while the constructor runs or after a failed one
};

inline QueueObject* as_queue(PyObject* self) { return reinterpret_cast<QueueObject*>(self); }

// Built on first use, after every family table is initialised.
PyType_Spec* queue_type_spec();

// The method tables of each family, joined into the type's table.
extern PyMethodDef queue_setup_methods[];     // queue_setup.cpp: floor, repr
extern PyMethodDef queue_run_methods[];       // queue_run.cpp: run bookkeeping, migrations
extern PyMethodDef queue_enqueue_methods[];   // queue_enqueue.cpp
extern PyMethodDef queue_jobs_methods[];      // queue_jobs.cpp: lookup, cancel, progress, dependencies
extern PyMethodDef queue_listing_methods[];   // queue_listings.cpp: statistics, listings
extern PyMethodDef queue_control_methods[];   // queue_control.cpp: queue control, settings, periodic tasks
extern PyMethodDef queue_history_methods[];   // queue_history.cpp: archive, purge, errors, metrics, logs
extern PyMethodDef queue_dead_letter_methods[];  // queue_dead_letters.cpp: dead letters, replay, requeue
extern PyMethodDef queue_ops_methods[];       // queue_ops.cpp: locks, workers, circuit breakers
extern PyMethodDef queue_retention_methods[];  // queue_retention.cpp: retention dry run and report
extern PyMethodDef queue_worker_methods[];    // worker/run_worker.cpp: run_worker, heartbeat, status
extern PyMethodDef queue_workflow_methods[];  // workflow/queue_workflows.cpp: workflow submission
extern PyMethodDef queue_topic_methods[];     // queue_topics.cpp: topics, subscriptions, publish
extern PyMethodDef queue_step_methods[];      // steps/openers.cpp: supports_steps, inherited_worker_steps
extern PyMethodDef queue_workflow_node_methods[];       // workflow/node_methods.cpp: node results, finalisation
extern PyMethodDef queue_workflow_fan_out_methods[];    // workflow/fan_out_methods.cpp: fan-out, gates, deferred
extern PyMethodDef queue_workflow_lifecycle_methods[];  // workflow/lifecycle_methods.cpp: compensation, cancel
extern PyMethodDef queue_workflow_query_methods[];      // workflow/query_methods.cpp: run queries, listings

// The retention dict of the constructor ({table: seconds}) as windows in ms;
// false with ValueError on the first unknown table or bad window.
bool parse_retention_windows(const std::vector<std::pair<std::string, std::int64_t>>& entries,
                             RetentionWindows& out);

// The contract floor check after an open or a migration: a storage whose
// floor is above the level this build speaks is refused. Without
// auto_migrate, an unmigrated storage has no floor yet and is not checked.
Result<void> check_floor(Storage& storage, bool auto_migrate);

PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyObject* queue_repr(PyObject* self);

// Fast-call method signature shared by every PyQueue method.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// The body of one method: the fault guard, the module state and the shared
// borrow of the receiver come first; `body(st, q)` does the rest.
template <class F>
PyObject* queue_method(PyObject* self, F&& body) noexcept;

}  // namespace kestal::py

#include "errors.hpp"
#include "state.hpp"

namespace kestal::py {

template <class F>
PyObject* queue_method(PyObject* self, F&& body) noexcept {
  return guarded(Py_TYPE(self), [&]() -> PyObject* {
    ModuleState* st = state_of(Py_TYPE(self));
    if (!st) return nullptr;
    Borrow b = Borrow::shared(as_queue(self)->borrow);
    if (!b) return nullptr;
    QueueState* q = as_queue(self)->q;
    if (!q) return raise(PyExc_RuntimeError, "the queue was not constructed");
    return body(st, *q);
  });
}

// Casts a fast-call function for a method table entry.
#define KESTAL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

}  // namespace kestal::py
