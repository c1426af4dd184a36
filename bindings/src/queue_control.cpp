// PyQueue administration of the store rather than of single jobs: pausing
// queues, bulk cancellation, dashboard settings and periodic schedules. None
// of these is namespace-scoped: every namespace of the store shares them.
#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/rules/cron.hpp"
#include "queue.hpp"
#include "queue_records.hpp"

namespace kestal::py {

namespace {

// A method of one text argument whose storage call answers with `R`.
template <class Call, class Convert>
PyObject* by_name(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Access access, Call call, Convert convert_result) {
  // Everything is captured by reference, so the lambda is only good while this call is running.
  // The typed state arrives as q; the module state is left unnamed because nothing here needs it.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    std::string_view name;
    // A failed parse has already set the Python exception, so nullptr is returned as it is. On
    // success the name is a view into the caller's str, which the argument array keeps alive for
    // the length of the call.
    if (!parse(params, args, nargs, kwnames, name)) return nullptr;
    // The store's answer goes to convert_result, so call and convert_result have to agree on a
    // type. The access value is the caller's promise about what call does: a lambda that changes
    // the store has to come with Access::Writes.
    return call_store(access, [&] { return call(*q.storage, name); }, convert_result);
  });
}

// A method without arguments, which reads.
template <class Call, class Convert>
PyObject* no_args(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Call call, Convert convert_result) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // parse still runs with nothing to fill, so that the arguments are checked against the empty
    // parameter list instead of being ignored.
    if (!parse(params, args, nargs, kwnames)) return nullptr;
    // Access::Reads is fixed here, so a method that changes the store must not be built on this
    // helper.
    return call_store(Access::Reads, [&] { return call(*q.storage); }, convert_result);
  });
}

// It takes any number of arguments, so it fits a store call that yields no value as well as one
// whose value is to be dropped. Py_RETURN_NONE contains its own return statement, hence a lambda
// body and not an expression.
constexpr auto kNone = [](auto&&...) -> PyObject* { Py_RETURN_NONE; };
// For calls where the store answers whether it changed anything, such as a delete or a conditional
// write.
constexpr auto kBool = [](bool v) -> PyObject* { return py_bool(v); };
// The count stays unsigned up to the Python int, so a value above the signed 64-bit range would
// not turn negative.
constexpr auto kCount = [](std::uint64_t n) -> PyObject* { return py_uint(n); };

// ---- queue control -----------------------------------------------------------

PyObject* pause_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The last number is how many of the listed names are required, counted from the front; here it
  // is the one name there is.
  static constexpr Params kParams{"PyQueue.pause_queue", {"queue_name"}, 1};
  // The name goes to the store without a check that such a queue exists. Success is always None,
  // so the caller learns nothing about whether the queue was known or already paused.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.pause_queue(n); }, kNone);
}

PyObject* resume_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.resume_queue", {"queue_name"}, 1};
  // The mirror of pause_queue, with the same None on success; a store error is the only other
  // outcome the caller can see.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.resume_queue(n); }, kNone);
}

PyObject* list_paused_queues(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.list_paused_queues", {}, 0};
  // The names are copied into Python str objects in the order the store returned them; no sorting
  // happens here.
  return no_args(
      self, kParams, args, nargs, kwnames, [](Storage& s) { return s.list_paused_queues(); },
      [](const std::vector<std::string>& names) { return to_str_list(names); });
}

PyObject* purge_queue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.purge_queue", {"queue_name"}, 1};
  // The number handed back is the store's own count of cancelled jobs, so 0 is an ordinary answer
  // and not an error.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.purge_queue(n); }, kCount);
}

PyObject* revoke_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.revoke_task", {"task_name"}, 1};
  // Selects by task name where purge_queue selects by queue, so it can touch jobs in several
  // queues at once.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.revoke_task(n); }, kCount);
}

// ---- settings ----------------------------------------------------------------

PyObject* get_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.get_setting", {"key"}, 1};
  // An absent value becomes None while a stored empty string stays a str, so callers should test
  // for None and not for truthiness.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Reads,
      [](Storage& s, std::string_view k) { return s.get_setting(k); },
      [](const std::optional<std::string>& v) { return to_optional_str(v); });
}

PyObject* set_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Written out because by_name reads a single text argument and this method needs two.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_setting", {"key", "value"}, 2};
    std::string_view key, value;
    if (!parse(kParams, args, nargs, kwnames, key, value)) return nullptr;
    return call_store(Access::Writes, [&] { return q.storage->set_setting(key, value); }, kNone);
  });
}

PyObject* set_setting_if(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // All three arguments are required. To ask for "only if unset" the caller has to pass None for
    // expected; leaving it out is an argument error.
    static constexpr Params kParams{"PyQueue.set_setting_if", {"key", "expected", "value"}, 3};
    std::string_view key, value;
    // None leaves this empty, which is different from an expected value of "".
    std::optional<std::string> expected;
    if (!parse(kParams, args, nargs, kwnames, key, expected, value)) return nullptr;
    // Comparison and write are one store call; get_setting followed by set_setting would leave a
    // gap for another writer. With "a" stored, a call expecting "a" and writing "b" gives True; a
    // second caller still expecting "a" then gets False and "b" stays.
    return call_store(Access::Writes, [&] { return q.storage->set_setting_if(key, expected, value); }, kBool);
  });
}

PyObject* delete_setting(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.delete_setting", {"key"}, 1};
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view k) { return s.delete_setting(k); }, kBool);
}

PyObject* list_settings(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.list_settings", {}, 0};
  return no_args(
      self, kParams, args, nargs, kwnames, [](Storage& s) { return s.list_settings(); },
      [](const std::map<std::string, std::string>& settings) -> PyObject* {
        // The Ref owns the dict until release, so any early return below also frees a partly
        // filled one.
        Ref d = Ref::steal(PyDict_New());
        if (!d) return nullptr;
        // std::map iterates in key order and a Python dict keeps insertion order, so the caller
        // sees the settings sorted by key.
        for (const auto& [key, value] : settings) {
          Ref k = Ref::steal(to_str(key));
          Ref v = Ref::steal(to_str(value));
          // PyDict_SetItem takes its own references and does not steal these, so k and v drop
          // theirs at the end of each turn.
          if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) < 0) return nullptr;
        }
        // Ownership passes to the caller here; returning d.get() would hand out an object that the
        // Ref is about to free.
        return d.release();
      });
}

// ---- periodic tasks ------------------------------------------------------------

PyObject* register_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // Only name, task_name and cron_expr are required; the other four keep whatever the entry
    // holds before parsing.
    static constexpr Params kParams{
        "PyQueue.register_periodic", {"name", "task_name", "cron_expr", "args", "kwargs", "queue", "timezone"}, 3};
    PeriodicEntry entry;
    // Set before parse, which leaves an omitted argument untouched. The same default is written in
    // the method table's signature, so the two have to change together.
    entry.queue = "default";
    if (!parse(kParams, args, nargs, kwnames, entry.name, entry.task_name, entry.cron_expr, entry.args, entry.kwargs,
               entry.queue, entry.timezone))
      return nullptr;
    // Each registration is sent as enabled, also when the name belongs to a schedule that was
    // paused before.
    entry.enabled = true;
    // The schedule calculation and the write share one stretch without the interpreter lock, so
    // nothing inside may touch a Python object.
    auto r = without_gil_until_signal([&]() -> Result<void> {
      const std::int64_t now = now_ms();
      // The zone decides which wall clock the expression is read against: a schedule for nine each
      // morning in Asia/Tokyo is next due at 00:00 UTC.
      auto next = entry.timezone ? next_cron_run_in_tz(entry.cron_expr, now, *entry.timezone)
                                 : next_cron_run(entry.cron_expr, now);
      // A refused expression or zone leaves before the store is called, so a bad schedule
      // registers nothing.
      if (!next) return std::unexpected(next.error());
      // The first run is the schedule's next match after now; registering does not itself make the
      // task due at once.
      entry.next_run = *next;
      return q.storage->register_periodic(entry);
    });
    // The lock is held again from here, so exceptions can be raised. The error's kind alone picks
    // the exception type, wherever the error arose.
    if (!r) {
      // A schedule refused by the cron or zone rules is the caller's mistake.
      if (r.error().kind() == CoreError::Kind::Config) return raise_core_as(PyExc_ValueError, r.error());
      return raise_core(r.error());
    }
    // The schedule is stored by this point, so the answer goes through after_write, which gets the
    // outcome of the write together with the function that makes the None.
    return after_write(r, [] { Py_RETURN_NONE; });
  });
}

// One schedule as a dict. The args and kwargs payloads are left out on purpose, and a field added
// to PeriodicEntry reaches Python only if it is added here too. last_run and timezone can be None;
// next_run is always an int.
PyObject* periodic_dict(const PeriodicEntry& p) {
  return DictBuilder()
      .set("name", to_str(p.name))
      .set("task_name", to_str(p.task_name))
      .set("cron_expr", to_str(p.cron_expr))
      .set("queue", to_str(p.queue))
      .set("enabled", py_bool(p.enabled))
      .set("last_run", to_optional_int(p.last_run))
      .set("next_run", py_int(p.next_run))
      .set("timezone", to_optional_str(p.timezone))
      .release();
}

PyObject* list_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.list_periodic", {}, 0};
  // Paused schedules are listed as well, so a caller tells them apart by the enabled key.
  return no_args(
      self, kParams, args, nargs, kwnames, [](Storage& s) { return s.list_periodic(); },
      [](const std::vector<PeriodicEntry>& tasks) { return to_list(tasks, periodic_dict); });
}

PyObject* pause_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.pause_periodic", {"name"}, 1};
  // Only the flag is sent, so the schedule's definition does not have to be registered again
  // later. False means that no schedule has this name.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.set_periodic_enabled(n, false); }, kBool);
}

PyObject* resume_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.resume_periodic", {"name"}, 1};
  // The same store call as pause_periodic with the flag turned round. No new next_run is worked
  // out in this layer, unlike in register_periodic.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.set_periodic_enabled(n, true); }, kBool);
}

PyObject* delete_periodic(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.delete_periodic", {"name"}, 1};
  // Takes the schedule away instead of switching it off, so bringing it back needs a full
  // register_periodic call.
  return by_name(
      self, kParams, args, nargs, kwnames, Access::Writes,
      [](Storage& s, std::string_view n) { return s.delete_periodic(n); }, kBool);
}

}  // namespace

// CPython walks this table up to the all-null entry, which has to stay last. The flags must match
// the four-parameter form of the functions above. The docstring text before the "--" line is what
// inspect shows as the signature, so names, order and defaults there have to follow each kParams
// and the defaults in the code.
PyMethodDef queue_control_methods[] = {
    {"pause_queue", KESTAL_FASTCALL(pause_queue), METH_FASTCALL | METH_KEYWORDS,
     "pause_queue($self, queue_name)\n--\n\nPause a queue (no jobs will be dispatched from it)."},
    {"resume_queue", KESTAL_FASTCALL(resume_queue), METH_FASTCALL | METH_KEYWORDS,
     "resume_queue($self, queue_name)\n--\n\nResume a paused queue."},
    {"list_paused_queues", KESTAL_FASTCALL(list_paused_queues), METH_FASTCALL | METH_KEYWORDS,
     "list_paused_queues($self)\n--\n\nList paused queues."},
    {"purge_queue", KESTAL_FASTCALL(purge_queue), METH_FASTCALL | METH_KEYWORDS,
     "purge_queue($self, queue_name)\n--\n\nCancel all pending jobs in a queue. Returns count cancelled."},
    {"revoke_task", KESTAL_FASTCALL(revoke_task), METH_FASTCALL | METH_KEYWORDS,
     "revoke_task($self, task_name)\n--\n\nCancel all pending jobs for a task name. Returns count cancelled."},
    {"get_setting", KESTAL_FASTCALL(get_setting), METH_FASTCALL | METH_KEYWORDS,
     "get_setting($self, key)\n--\n\nGet a single dashboard setting value, or None if unset."},
    {"set_setting", KESTAL_FASTCALL(set_setting), METH_FASTCALL | METH_KEYWORDS,
     "set_setting($self, key, value)\n--\n\nSet a dashboard setting (insert or update)."},
    {"set_setting_if", KESTAL_FASTCALL(set_setting_if), METH_FASTCALL | METH_KEYWORDS,
     "set_setting_if($self, key, expected, value)\n--\n\n"
     "Set a dashboard setting only if it still holds `expected` (None: only if\n"
     "the key is unset). Returns False when another writer got there first, so a\n"
     "read-modify-write caller can re-read and retry instead of overwriting an\n"
     "edit it never saw."},
    {"delete_setting", KESTAL_FASTCALL(delete_setting), METH_FASTCALL | METH_KEYWORDS,
     "delete_setting($self, key)\n--\n\nDelete a dashboard setting. Returns True if the key existed."},
    {"list_settings", KESTAL_FASTCALL(list_settings), METH_FASTCALL | METH_KEYWORDS,
     "list_settings($self)\n--\n\nAll dashboard settings as a {key: value} dict."},
    {"register_periodic", KESTAL_FASTCALL(register_periodic), METH_FASTCALL | METH_KEYWORDS,
     "register_periodic($self, name, task_name, cron_expr, args=None, kwargs=None, queue=\"default\", "
     "timezone=None)\n--\n\nRegister a periodic task schedule."},
    {"list_periodic", KESTAL_FASTCALL(list_periodic), METH_FASTCALL | METH_KEYWORDS,
     "list_periodic($self)\n--\n\n"
     "List all registered periodic tasks, enabled or paused. The opaque\n"
     "args/kwargs payloads are omitted; `last_run`/`next_run` are Unix milliseconds."},
    {"pause_periodic", KESTAL_FASTCALL(pause_periodic), METH_FASTCALL | METH_KEYWORDS,
     "pause_periodic($self, name)\n--\n\n"
     "Pause a periodic task so it stops firing. Returns false if no task had that name."},
    {"resume_periodic", KESTAL_FASTCALL(resume_periodic), METH_FASTCALL | METH_KEYWORDS,
     "resume_periodic($self, name)\n--\n\nResume a paused periodic task. Returns false if no task had that name."},
    {"delete_periodic", KESTAL_FASTCALL(delete_periodic), METH_FASTCALL | METH_KEYWORDS,
     "delete_periodic($self, name)\n--\n\nRemove a periodic task. Returns false if no task had that name."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
