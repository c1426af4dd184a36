// The worker's row in the registry while a run of this process serves: the
// row is written at the start of a run and taken away at its end; the
// package's heartbeat thread keeps it alive (worker_heartbeat) and marks it
// draining (set_worker_status). A heartbeat that finds the row reaped while
// its run still serves (a long stall) writes it again; one of a run that is
// ending, that has not written its row yet, or that has taken it away and
// not yet ended (end_run), leaves it as it is.
#pragma once

#include <Python.h>

#include <chrono>
#include <string>

#include "kestal/storage/storage.hpp"

namespace kestal::py::worker {

// Marks a run of `worker_id` under way while it lives, whether or not the
// row is written yet: a beat of that worker that finds no row is answered as
// one of the run, which has nothing to keep alive. run_worker makes it and
// hands it on as it returns to its queue's runs, whose end_run ends it (see
// RunBookkeeping): a beat after run_worker took the row away at its end is
// answered as one that comes while the run ends. The mark goes with the
// object when it is moved.
class RunUnderWay {
 public:
  explicit RunUnderWay(std::string worker_id);
  ~RunUnderWay();
  RunUnderWay(RunUnderWay&& other) noexcept;
  RunUnderWay& operator=(RunUnderWay&& other) noexcept;
  RunUnderWay(const RunUnderWay&) = delete;
  RunUnderWay& operator=(const RunUnderWay&) = delete;

 private:
  void end();

  std::string worker_id_;
  bool marks_ = true;
};

// Announces the worker in the registry and keeps its row for the heartbeat.
// `reg` gives the run's own fields (id, queues, tags, resources, pool,
// threads); the host, the process, the SDK and the fingerprint of `registry`
// (the task registry dict) are added here. A store that fails the write
// does not stop the start (the heartbeat writes the row again), but one that
// refuses the row's values (text PostgreSQL cannot hold) would refuse every
// claim of this worker too: then nothing is kept, the Python error is set
// and false returned. Needs the GIL; released around the write.
bool register_row(Storage& storage, WorkerRegistration reg, PyObject* registry);

// Takes the row away (a start-up that failed leaves none behind). Needs the
// GIL; released around the write.
void unregister(Storage& storage, const std::string& worker_id);

// The run is ending: its row is no longer written again, and a heartbeat
// waiting for the store gives up by `beats_until`.
void mark_row_ending(const std::string& worker_id, std::chrono::steady_clock::time_point beats_until);

// The run has ended: its row is no longer kept for the heartbeat.
void forget_row(const std::string& worker_id);

// PyQueue.worker_heartbeat and PyQueue.set_worker_status (METH_FASTCALL |
// METH_KEYWORDS).
PyObject* worker_heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* set_worker_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kestal::py::worker
