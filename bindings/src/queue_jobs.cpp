// PyQueue methods on one job by its id: lookup, cancellation, the cancel flag,
// dependency edges and progress. Each passes the queue's namespace.
#include <mutex>

#include "convert.hpp"
#include "job.hpp"
#include "queue.hpp"

namespace kestal::py {

namespace {

// Shared body for the methods whose sole argument is a job id. `call` receives the storage, the id
// and the queue's namespace, and `convert_result` turns its value into a Python object. A method
// with further arguments, or with work to do after the write, needs its own body, as
// update_progress and request_cancel have.
template <class Call, class Convert>
PyObject* by_id(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Access access, Call call, Convert convert_result) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    std::string_view job_id;
    if (!parse(params, args, nargs, kwnames, job_id)) return nullptr;
    // `access` comes from the wrapper, so a method that changes a job must pass Access::Writes.
    // Forwarding keeps the value an rvalue, which lets the converters move a job or a list of ids
    // instead of copying it.
    return call_store(
        access, [&] { return call(*q.storage, job_id, q.ns); },
        [&](auto&& value) { return convert_result(st, std::forward<decltype(value)>(value)); });
  });
}

// The unused ModuleState parameter is there to fit by_id, which passes it to each converter; only
// get_job's converter needs it.
PyObject* to_bool(ModuleState*, bool v) { return PyBool_FromLong(v); }
// Takes an rvalue because by_id forwards the storage result as one.
PyObject* to_ids(ModuleState*, std::vector<std::string>&& ids) { return to_str_list(ids); }

PyObject* get_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.get_job", {"job_id"}, 1};
  return by_id(
      self, kParams, args, nargs, kwnames, Access::Reads,
      [](Storage& s, auto id, const auto& ns) { return s.get_job(id, ns); },
      [](ModuleState* st, std::optional<Job>&& job) -> PyObject* {
        // An id that storage does not find gives None, not an exception. The optional must be
        // tested before it is dereferenced on the next line.
        if (!job) Py_RETURN_NONE;
        return wrap_job(st, std::move(*job));
      });
}

// The bool from storage is the answer: False is a normal result for a job that was not cancelled,
// while a storage failure raises.
PyObject* cancel_job(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.cancel_job", {"job_id"}, 1};
  return by_id(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, auto id, const auto& ns) { return s.cancel_job(id, ns); },
      to_bool);
}

// Reads the flag from storage, the same authority that request_cancel writes to, so the answer
// does not depend on the side channel.
PyObject* is_cancel_requested(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.is_cancel_requested", {"job_id"}, 1};
  return by_id(
      self, kParams, args, nargs, kwnames, Access::Reads,
      [](Storage& s, auto id, const auto& ns) { return s.is_cancel_requested(id, ns); }, to_bool);
}

// Follows the edges from a job to those it waits for; get_dependents follows them the other way.
// The two wrappers differ only in the storage call, so they are easy to swap by mistake.
PyObject* get_dependencies(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.get_dependencies", {"job_id"}, 1};
  return by_id(
      self, kParams, args, nargs, kwnames, Access::Reads,
      [](Storage& s, auto id, const auto& ns) { return s.get_dependencies(id, ns); }, to_ids);
}

PyObject* get_dependents(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.get_dependents", {"job_id"}, 1};
  return by_id(
      self, kParams, args, nargs, kwnames, Access::Reads,
      [](Storage& s, auto id, const auto& ns) { return s.get_dependents(id, ns); }, to_ids);
}

PyObject* request_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.request_cancel", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    // The result has two layers: the outer one tells whether the storage call worked, the inner
    // bool whether the job was marked.
    auto marked = without_gil_until_signal([&] { return q.storage->request_cancel(job_id, q.ns); });
    if (!marked) return raise_core(marked.error());
    // The side channel is skipped when nothing was marked, and also when an exception is already
    // pending, for instance from a signal handler, because Python code must not be called with an
    // exception set.
    if (!*marked || PyErr_Occurred()) return after_write(marked, [&] { return PyBool_FromLong(*marked); });
    // The storage flag is the authority; the running pool, if any, hears of
    // it at once through its callback, called outside the mutex.
    Ref callback;
    // Declared outside the block so that both handles outlive the lock. The shared_ptr copy keeps
    // the runner alive even if the side channel drops it right after the mutex is released.
    std::shared_ptr<scheduler::TaskRunner> runner;
    {
      CancelSideChannel& side = q.cancel_side_channel.get();
      // Held only while the two handles are copied. A callback run under this mutex could deadlock
      // as soon as it, or a thread it waits for, needed the side channel.
      std::lock_guard lock(side.mu);
      callback = Ref::borrow(side.callback.get());
      runner = side.runner;
    }
    // The runner and the callback are independent: either, both or neither may be set, and each
    // one present is told.
    if (runner) runner->cancel(job_id);
    if (callback) {
      // If the id string cannot be built, the callback is not called and `r` stays empty, so that
      // error takes the same unraisable path as a failing callback.
      Ref id = Ref::steal(to_str(job_id));
      Ref r = id ? Ref::steal(calling_python([&] { return PyObject_CallOneArg(callback.get(), id.get()); })) : Ref();
      // A failing callback does not undo the request; its error is reported
      // as unraisable rather than raised from a call that succeeded.
      if (!r) PyErr_WriteUnraisable(callback.get());
    }
    // True reports that storage accepted the request, whatever became of the notifications.
    // PyErr_WriteUnraisable has cleared any callback error, so it cannot leak into this return.
    return after_write(marked, [] { Py_RETURN_TRUE; });
  });
}

PyObject* update_progress(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.update_progress", {"job_id", "progress"}, 2};
    std::string_view job_id;
    std::int32_t progress = 0;
    if (!parse(kParams, args, nargs, kwnames, job_id, progress)) return nullptr;
    // The cast folds both bounds into one comparison: a negative value wraps to a huge unsigned
    // one, so -1 becomes 4294967295 and is refused, while 0 and 100 pass.
    if (static_cast<std::uint32_t>(progress) > 100) return raise(PyExc_ValueError, "progress must be between 0 and 100");
    return call_store(Access::Writes, [&] { return q.storage->update_progress(job_id, progress, q.ns); },
                      [] { Py_RETURN_NONE; });
  });
}

}  // namespace

// Each row pairs a Python name with its wrapper, and the flags must match the
// fastcall-with-keywords signature the wrappers share. The null row marks the end, so new methods
// go above it.
PyMethodDef queue_jobs_methods[] = {
    {"get_job", KESTAL_FASTCALL(get_job), METH_FASTCALL | METH_KEYWORDS,
     "get_job($self, job_id)\n--\n\nGet a job by ID."},
    {"cancel_job", KESTAL_FASTCALL(cancel_job), METH_FASTCALL | METH_KEYWORDS,
     "cancel_job($self, job_id)\n--\n\nCancel a pending job. Returns True if cancelled, False if not pending."},
    {"request_cancel", KESTAL_FASTCALL(request_cancel), METH_FASTCALL | METH_KEYWORDS,
     "request_cancel($self, job_id)\n--\n\n"
     "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
     "Sets the storage cancel flag and, if a worker pool is currently running,\n"
     "notifies it through a side channel so that out-of-process (prefork) pools\n"
     "observe the cancel without polling storage."},
    {"is_cancel_requested", KESTAL_FASTCALL(is_cancel_requested), METH_FASTCALL | METH_KEYWORDS,
     "is_cancel_requested($self, job_id)\n--\n\nCheck if cancellation has been requested for a job."},
    {"get_dependencies", KESTAL_FASTCALL(get_dependencies), METH_FASTCALL | METH_KEYWORDS,
     "get_dependencies($self, job_id)\n--\n\nGet the IDs of jobs that a given job depends on."},
    {"get_dependents", KESTAL_FASTCALL(get_dependents), METH_FASTCALL | METH_KEYWORDS,
     "get_dependents($self, job_id)\n--\n\nGet the IDs of jobs that depend on a given job."},
    {"update_progress", KESTAL_FASTCALL(update_progress), METH_FASTCALL | METH_KEYWORDS,
     "update_progress($self, job_id, progress)\n--\n\nUpdate progress for a running job (0-100)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
