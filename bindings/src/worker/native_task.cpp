/*
 * Runs one plain job from finding its callable to a classified result. run_native_task measures
 * the attempt and runs call_task in a fresh context. call_task either fills in the serialized
 * value or returns false, normally with a Python exception pending, which classify_task_outcome
 * then turns into Slept, Cancelled or Failure. That pending exception is the only thing that
 * carries the cause between the steps, so code added between them must not clear or replace it.
 */
#include "worker/native_task.hpp"

#include <chrono>
#include <optional>

#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/fork.hpp"
#include "kestal/common/log.hpp"
#include "worker/attempt.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

constexpr std::string_view kRunTarget = "_kestal::native_async::task_executor";

namespace result = scheduler::result;

// Steps 4 to 10 of one attempt; false with the exception set when any raised.
bool call_task(const TaskRefs& refs, const Job& job, std::optional<Bytes>& out) {
  // A module the run could not find beforehand is imported here, so an import failure becomes this
  // attempt's own exception.
  Ref cloudpickle = refs.cloudpickle ? Ref::borrow(refs.cloudpickle) : import_module("cloudpickle");
  if (!cloudpickle) return false;
  Ref fn = task_callable(refs.registry, job.task_name);
  if (!fn) return false;
  Ref context = refs.context ? Ref::borrow(refs.context) : import_module("kestal.context");
  if (!context) return false;
  Ref ns = job.namespace_ ? Ref::steal(to_str(*job.namespace_)) : Ref::borrow(Py_None);
  Ref queue = Ref::steal(to_str(job.queue));
  Ref set = Ref::steal(calling_python([&] {
    return PyObject_CallMethod(context.get(), "_set_context", "s#s#iOOO", job.id.data(),
                               static_cast<Py_ssize_t>(job.id.size()), job.task_name.data(),
                               static_cast<Py_ssize_t>(job.task_name.size()), job.retry_count, queue.get(), ns.get(),
                               refs.worker_steps ? refs.worker_steps : Py_None);
  }));
  if (!set) return false;

  // Stays null when building the payload, decoding the arguments or the call itself fails. The
  // payload and arguments live in the inner block, so these references are dropped while the task
  // context is still set.
  Ref returned;
  {
    Ref payload = Ref::steal(payload_object(job.payload));
    Ref args, kwargs;
    if (payload && call_arguments(cloudpickle.get(), context.get(), job.task_name, payload.get(), args, kwargs)) {
      const std::uint64_t generation = fork_generation();
      returned = Ref::steal(calling_python([&] { return PyObject_Call(fn.get(), args.get(), kwargs.get()); }));
      // A child that the task forked and that left it without ending is a
      // process of its own, not this runner: it ends here, before anything
      // of the attempt runs in it.
      if (fork_generation() != generation) [[unlikely]]
        end_forked_child();
    }
  }
  // The context is cleared on every path once it was set; its own error is
  // discarded, keeping the attempt's exception.
  {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    // The pending exception is set aside because Python code must not be called with one set.
    // After a successful call all three pointers are null, and restoring them leaves no exception.
    PyErr_Fetch(&t, &v, &tb);
    Ref cleared =
        Ref::steal(calling_python([&] { return PyObject_CallMethod(context.get(), "_clear_context", nullptr); }));
    PyErr_Clear();
    PyErr_Restore(t, v, tb);
  }
  if (!returned) return false;
  // Runs after the context is cleared; a value that cannot be serialized fails the attempt just as
  // a raise in the task does.
  return serialized_result(cloudpickle.get(), context.get(), job.task_name, returned.get(), out);
}

}  // namespace

AttemptModules AttemptModules::find() {
  AttemptModules m;
  m.cloudpickle = import_module("cloudpickle");
  // A failed import is not fatal here: the null reference makes call_task try again for each
  // attempt.
  if (!m.cloudpickle) PyErr_Clear();
  m.context = import_module("kestal.context");
  if (!m.context) PyErr_Clear();
  return m;
}

scheduler::JobResult classify_task_outcome(PyObject* retry_filters, const Job& job, std::int64_t wall_time_ns) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Fetching splits the traceback from the exception, so it is attached again for code that reads
  // it from the value.
  if (value && tb) PyException_SetTraceback(value, tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  // An attempt can fail with no exception pending; a RuntimeError stands in so that
  // classify_raised still gets a type.
  if (!t) {
    t = Ref::borrow(PyExc_RuntimeError);
    v = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "unknown failure"));
  }
  RaisedOutcome outcome = classify_raised(t.get(), v.get(), trace.get(), retry_filters, job.id, job.task_name);
  if (auto* s = std::get_if<raised::Slept>(&outcome)) return result::Slept{job.id, job.task_name, s->wake_at, wall_time_ns};
  if (std::holds_alternative<raised::Cancelled>(outcome))
    return result::Cancelled{job.id, job.task_name, wall_time_ns, job.retry_count};
  // Failed is the one outcome left after the two checks above; a new alternative in RaisedOutcome
  // needs its own branch before this std::get, which would throw.
  auto& f = std::get<raised::Failed>(outcome);
  return result::Failure{job.id, job.task_name, std::move(f.error), job.retry_count, job.max_retries,
                         wall_time_ns, f.should_retry, false};
}

scheduler::JobResult run_native_task(const TaskRefs& refs, const Job& job,
                                     std::chrono::steady_clock::time_point started) {
  KESTAL_INFO(kRunTarget, "[kestal] Task {}[{}] received", escaped(job.task_name), job.id);
  std::optional<Bytes> value;
  // In a context of its own: a ContextVar one attempt sets never reaches the
  // next attempt its runner's thread runs.
  bool ok = false;
  const bool own_context = in_fresh_context([&] { ok = call_task(refs, job, value); });
  // The attempt also fails when in_fresh_context returns false, whatever call_task reported.
  ok = ok && own_context;
  // Taken after serialization, so the time covers decoding, the call and serializing, counted from
  // `started`; 1,500,000,000 ns is logged as 1.500s.
  const std::int64_t wall = elapsed_ns(started);
  if (!ok) return classify_task_outcome(refs.retry_filters, job, wall);
  KESTAL_INFO(kRunTarget, "[kestal] Task {}[{}] succeeded in {:.3f}s", escaped(job.task_name), job.id,
              static_cast<double>(wall) / 1e9);
  return result::Success{job.id, job.task_name, std::move(value), wall, job.retry_count};
}

}  // namespace kestal::py::worker
