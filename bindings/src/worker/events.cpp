/*
 * Turns the outcome of a handled job into calls on the package's Python objects. A retrying, dead
 * or cancelled outcome is flattened into one Told record, from which emit() sends the event and
 * then runs the middleware hooks; completed jobs go by another path, as one list of ids passed to
 * the queue's completion hook. The inner helpers report failure by a null Ref or false with the
 * Python error left set, and the public functions at the end turn that into a log record or keep a
 * signal handler's exception.
 */
#include "worker/events.hpp"

#include <optional>
#include <string>
#include <variant>

#include "kestal/common/log.hpp"
#include "pyhelpers.hpp"
#include "worker/python_calls.hpp"

namespace kestal::py::worker {

namespace {

constexpr std::string_view kTarget = "_kestal::py_queue::worker";
namespace outcome = scheduler::outcome;

// What one outcome tells: its event member, payload fields and hooks.
struct Told {
  // An attribute name of `EventType`, looked up at run time in emit(): a name the enum lacks fails
  // the whole dispatch before any hook runs.
  const char* member;
  std::string job_id, task_name, queue;
  // Empty for a cancelled job. Its presence also decides whether the final hook is passed an
  // exception.
  std::optional<std::string> error;
  // Set for a retry alone; it adds the third argument of the final hook.
  std::optional<std::int32_t> retry_count;
  std::int64_t wall_time_ns = 0;
  bool timed_out = false;
  const char* final_hook;
};

// Nullopt means there is nothing to tell. The alternatives matched here must stay the same as
// those in has_events().
std::optional<Told> told(const scheduler::JobOutcome& o) {
  if (auto* r = std::get_if<outcome::Retrying>(&o))
    return Told{"JOB_RETRYING", r->job_id, r->task_name, r->queue, r->error, r->retry_count, r->wall_time_ns,
                r->timed_out, "on_retry"};
  if (auto* d = std::get_if<outcome::Dead>(&o))
    return Told{"JOB_DEAD", d->job_id, d->task_name, d->queue, d->error, std::nullopt, d->wall_time_ns,
                d->timed_out, "on_dead_letter"};
  if (auto* c = std::get_if<outcome::Cancelled>(&o))
    return Told{"JOB_CANCELLED", c->job_id, c->task_name, c->queue, std::nullopt, std::nullopt, c->wall_time_ns,
                false, "on_cancel"};
  return std::nullopt;
}

// Takes over the reference to `value`, which may be null when making it failed: the error is then
// already set and false is returned. Callers can so nest the conversion in the call without a
// check of their own.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// The keys `error` and `retry_count` are left out when they don't apply, while `duration_ms` is
// always there and may be None.
Ref payload_of(const Told& t) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return d;
  if (!set_item(d.get(), "job_id", to_str(t.job_id)) || !set_item(d.get(), "task_name", to_str(t.task_name)))
    return Ref();
  if (t.error && !set_item(d.get(), "error", to_str(*t.error))) return Ref();
  if (t.retry_count && !set_item(d.get(), "retry_count", PyLong_FromLong(*t.retry_count))) return Ref();
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1 and 400,000 ns gives 0. A time of zero
  // or less gives None. None is given a new reference because set_item() takes one over.
  PyObject* ms = t.wall_time_ns > 0 ? PyLong_FromLongLong(t.wall_time_ns / 1000000) : Py_NewRef(Py_None);
  if (!set_item(d.get(), "duration_ms", ms)) return Ref();
  return d;
}

// The object handed to hooks as their first argument, a fresh namespace on each call.
Ref context_of(const Told& t) {
  Ref ns = module_attr("types", "SimpleNamespace");
  Ref ctx = ns ? Ref::steal(PyObject_CallNoArgs(ns.get())) : Ref();
  if (!ctx) return ctx;
  auto set = [&](const char* name, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyObject_SetAttrString(ctx.get(), name, v.get()) == 0;
  };
  if (!set("id", to_str(t.job_id)) || !set("task_name", to_str(t.task_name)) ||
      !set("queue_name", to_str(t.queue)) || !set("retry_count", PyLong_FromLong(0)))
    return Ref();
  return ctx;
}

// Calls `hook` on every middleware of the task's chain; a failing hook is a
// warning on the "kestal" logger. False (exception set) when the chain itself
// or the logging fails.
bool run_middleware_hook(PyObject* queue, const std::string& task_name, const char* hook, PyObject* args) {
  Ref chain = Ref::steal(calling_python([&] {
    return PyObject_CallMethod(queue, "_get_middleware_chain", "s#", task_name.data(),
                               static_cast<Py_ssize_t>(task_name.size()));
  }));
  if (!chain) return false;
  Ref it = Ref::steal(PyObject_GetIter(chain.get()));
  if (!it) return false;
  while (Ref mw = Ref::steal(PyIter_Next(it.get()))) {
    // A middleware without the hook ends up in the same warning as one whose hook raised, and the
    // chain goes on with the next.
    Ref fn = Ref::steal(PyObject_GetAttrString(mw.get(), hook));
    Ref done = fn ? Ref::steal(calling_python([&] { return PyObject_Call(fn.get(), args, nullptr); })) : Ref();
    if (done) continue;
    // A signal handler raised while the hook ran: the chain ends here.
    if (keep_signal_error()) return true;
    // The hook's exception text is the application's, and may carry the job's
    // arguments: escaped, as in the engine's records.
    const std::string text = "middleware " + std::string(hook) + "() error: " + escaped_text(fetch_error_display());
    Ref logger = Ref::steal(PyObject_CallMethod(import_module("logging").get(), "getLogger", "s", "kestal"));
    if (!logger) return false;
    Ref warned = Ref::steal(calling_python([&] {
      return PyObject_CallMethod(logger.get(), "warning", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
    }));
    if (!warned) return false;
  }
  // PyIter_Next returns null both at the end of the chain and when iterating fails; only the error
  // indicator tells the two apart.
  return !PyErr_Occurred();
}

// The event goes out first, and if that fails no hook is called. False leaves the error set for
// emit_job_events().
bool emit(const Told& t) {
  Ref queue = module_attr("kestal.context", "_queue_ref");
  if (!queue) return false;
  // No queue object is set, so nobody is there to hear the event: this counts as success.
  if (queue.get() == Py_None) return true;
  Ref member = module_attr("kestal.events", "EventType");
  member = member ? Ref::steal(PyObject_GetAttrString(member.get(), t.member)) : Ref();
  if (!member) return false;
  Ref payload = payload_of(t);
  if (!payload) return false;
  Ref emitted = Ref::steal(
      calling_python([&] { return PyObject_CallMethod(queue.get(), "_emit_event", "OO", member.get(), payload.get()); }));
  if (!emitted) return false;
  // A timed-out attempt runs the chain twice, first with `on_timeout`, then with its final hook.
  // Each pass has its own context, so attributes set in the first are not seen in the second.
  if (t.timed_out) {
    Ref ctx = context_of(t);
    Ref args = ctx ? Ref::steal(PyTuple_Pack(1, ctx.get())) : Ref();
    if (!args || !run_middleware_hook(queue.get(), t.task_name, "on_timeout", args.get())) return false;
  }
  Ref ctx = context_of(t);
  if (!ctx) return false;
  Ref args;
  if (t.error) {
    // Only the error's text is at hand here, so hooks get a RuntimeError carrying it, not an
    // exception of the class the task raised.
    Ref exc = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s#", t.error->data(),
                                               static_cast<Py_ssize_t>(t.error->size())));
    if (!exc) return false;
    // A retry calls hook(ctx, exc, retry_count), a dead job hook(ctx, exc), and a cancelled one,
    // below, hook(ctx).
    args = t.retry_count ? Ref::steal(Py_BuildValue("(OOi)", ctx.get(), exc.get(), *t.retry_count))
                         : Ref::steal(PyTuple_Pack(2, ctx.get(), exc.get()));
  } else {
    args = Ref::steal(PyTuple_Pack(1, ctx.get()));
  }
  return args && run_middleware_hook(queue.get(), t.task_name, t.final_hook, args.get());
}

// The queue object's `_on_jobs_completed`; None when it has none, null with
// the error set when the lookup failed.
Ref completed_hook() {
  Ref queue = module_attr("kestal.context", "_queue_ref");
  if (!queue) return Ref();
  if (queue.get() == Py_None) return Ref::borrow(Py_None);
  Ref hook = Ref::steal(PyObject_GetAttrString(queue.get(), "_on_jobs_completed"));
  // Only a missing attribute means "no hook"; another error stays set and is returned as null.
  if (!hook && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
  return hook;
}

bool call_completed_hook(const std::vector<std::string_view>& job_ids) {
  Ref hook = completed_hook();
  if (!hook) return false;
  if (hook.get() == Py_None) return true;
  Ref ids = Ref::steal(PyList_New(static_cast<Py_ssize_t>(job_ids.size())));
  if (!ids) return false;
  for (std::size_t i = 0; i < job_ids.size(); ++i) {
    PyObject* id = PyUnicode_FromStringAndSize(job_ids[i].data(), static_cast<Py_ssize_t>(job_ids[i].size()));
    if (!id) return false;
    // The list takes over the reference to `id`, so it is not released here. Returning early above
    // is fine with slots still unfilled: the list frees what it holds.
    PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i), id);
  }
  // What the hook returns is dropped; only whether it raised counts.
  return static_cast<bool>(Ref::steal(calling_python([&] { return PyObject_CallOneArg(hook.get(), ids.get()); })));
}

}  // namespace

bool has_events(const scheduler::JobOutcome& o) {
  return std::holds_alternative<outcome::Retrying>(o) || std::holds_alternative<outcome::Dead>(o) ||
         std::holds_alternative<outcome::Cancelled>(o);
}

void emit_job_events(const scheduler::JobOutcome& o) {
  auto t = told(o);
  if (!t) return;
  // The order matters: a signal handler's exception must be kept before fetch_error_display()
  // takes the pending error for the log.
  if (!emit(*t) && !keep_signal_error())
    KESTAL_ERROR(kTarget, "[kestal] middleware dispatch error: {}", escaped(fetch_error_display()));
}

bool completions_heard() {
  Ref hook = completed_hook();
  if (!hook) {
    // Looked up again, and the error logged, when completions are told; an
    // exception of a signal handler is kept for the loop's next check.
    if (!keep_signal_error()) PyErr_Clear();
    return true;
  }
  return hook.get() != Py_None;
}

void tell_completed(const std::vector<std::string_view>& job_ids) {
  if (job_ids.empty()) return;
  if (!call_completed_hook(job_ids) && !keep_signal_error())
    KESTAL_ERROR(kTarget, "[kestal] completion hook error: {}", escaped(fetch_error_display()));
}

}  // namespace kestal::py::worker
