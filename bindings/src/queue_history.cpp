// PyQueue methods over the history of finished jobs: bulk archive and purge,
// error rows, metrics and task logs. Every read here is bounded, so no call
// can pull an unbounded table into memory.
#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "queue.hpp"
#include "queue_records.hpp"

namespace kestal::py {

namespace {

// A bulk method over rows older than `older_than_seconds`. The age is not
// checked: a caller that computes it may pass 0 or less on purpose, and a
// negative age puts the cutoff in the future, so every row qualifies.
template <class Call>
PyObject* older_than(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     Call call) {
  // Both bulk methods run through this body and differ only in their Params and in the storage
  // call they hand over. An age that fails to parse returns nullptr before any storage work
  // starts, so no row is touched.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    std::int64_t older_than_seconds = 0;
    if (!parse(params, args, nargs, kwnames, older_than_seconds)) return nullptr;
    // The cutoff is computed inside the callable, so the age counts back from the moment the store
    // operation runs and not from argument parsing. The number of affected rows goes back to
    // Python as an int.
    return call_store(
        Access::Writes, [&] { return call(*q.storage, seconds_before(now_ms(), older_than_seconds)); },
        [](std::uint64_t n) { return py_uint(n); });
  });
}

// The storage function is written as kestal::purge_completed because the plain name would find
// this wrapper first, and the wrapper's signature does not fit the call.
PyObject* purge_completed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.purge_completed", {"older_than_seconds"}, 1};
  return older_than(self, kParams, args, nargs, kwnames,
                    [](Storage& s, std::int64_t cutoff) { return kestal::purge_completed(s, cutoff); });
}

// The age is required and has no default, so a call without it fails in parse instead of archiving
// with an assumed age.
PyObject* archive_old_jobs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.archive_old_jobs", {"older_than_seconds"}, 1};
  return older_than(self, kParams, args, nargs, kwnames,
                    [](Storage& s, std::int64_t cutoff) { return s.archive_old_jobs(cutoff); });
}

// Converts one row for to_list. Python callers read these keys directly, so renaming one breaks
// them although the C++ still compiles.
PyObject* job_error_dict(const JobError& e) {
  return DictBuilder()
      .set("id", to_str(e.id))
      .set("job_id", to_str(e.job_id))
      .set("attempt", py_int(e.attempt))
      .set("error", to_str(e.error))
      .set("failed_at", py_int(e.failed_at))
      .release();
}

// The numbers go out unscaled under keys that name their unit, such as wall_time_ns, so a change
// of unit in MetricEntry needs a new key here as well.
PyObject* metric_dict(const MetricEntry& m) {
  return DictBuilder()
      .set("id", to_str(m.id))
      .set("task_name", to_str(m.task_name))
      .set("job_id", to_str(m.job_id))
      .set("wall_time_ns", py_int(m.wall_time_ns))
      .set("memory_bytes", py_int(m.memory_bytes))
      .set("succeeded", py_bool(m.succeeded))
      .set("recorded_at", py_int(m.recorded_at))
      .release();
}

// Shared by get_task_logs and query_task_logs, so both return rows of the same shape. The "extra"
// key is set even when the entry has none; to_optional_str handles the absent value.
PyObject* log_dict(const LogEntry& l) {
  return DictBuilder()
      .set("id", to_str(l.id))
      .set("job_id", to_str(l.job_id))
      .set("task_name", to_str(l.task_name))
      .set("level", to_str(l.level))
      .set("message", to_str(l.message))
      .set("extra", to_optional_str(l.extra))
      .set("logged_at", py_int(l.logged_at))
      .release();
}

PyObject* get_job_errors(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_job_errors", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->get_job_errors(job_id, q.ns); });
    // A storage failure becomes a Python exception here. The result may be dereferenced only after
    // this check.
    if (!r) return raise_core(r.error());
    return to_list(*r, job_error_dict);
  });
}

PyObject* get_metrics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The trailing 0 means that no argument is required. An omitted one leaves its variable at its
    // initial value, so the 3600 below is the real default and must agree with the signature text
    // in the method table.
    static constexpr Params kParams{"PyQueue.get_metrics", {"task_name", "since_seconds"}, 0};
    std::optional<std::string> task_name;
    std::int64_t since_seconds = 3600;
    if (!parse(kParams, args, nargs, kwnames, task_name, since_seconds)) return nullptr;
    // The window is measured back from the time the read runs; by default it covers the last hour.
    // Storage receives kMaxHistoryReadRows as the row cap, and the returned list carries no sign
    // that the cap was reached.
    auto r = read_until_signal([&] {
      return q.storage->get_metrics(task_name, seconds_before(now_ms(), since_seconds), q.ns, kMaxHistoryReadRows);
    });
    if (!r) return raise_core(r.error());
    return to_list(*r, metric_dict);
  });
}

PyObject* write_task_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    // The 4 makes the first four names required and leaves `extra` optional. The names must stay
    // in the order in which parse receives the variables below.
    static constexpr Params kParams{"PyQueue.write_task_log", {"job_id", "task_name", "level", "message", "extra"}, 4};
    std::string_view job_id, task_name, level, message;
    std::optional<std::string> extra;
    if (!parse(kParams, args, nargs, kwnames, job_id, task_name, level, message, extra)) return nullptr;
    // The write yields no value, so the converter takes no parameter and simply returns None. A
    // caller learns of a failed write through the exception.
    return call_store(
        Access::Writes, [&] { return q.storage->write_task_log(job_id, task_name, level, message, extra, q.ns); },
        [] { Py_RETURN_NONE; });
  });
}

PyObject* get_task_logs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_task_logs", {"job_id"}, 1};
    std::string_view job_id;
    if (!parse(kParams, args, nargs, kwnames, job_id)) return nullptr;
    // Unlike query_task_logs, this takes no limit from the caller, so the shared history cap is
    // what bounds a job with a very long log.
    auto r = read_until_signal([&] { return q.storage->get_task_logs(job_id, q.ns, kMaxHistoryReadRows); });
    if (!r) return raise_core(r.error());
    return to_list(*r, log_dict);
  });
}

PyObject* query_task_logs(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.query_task_logs", {"task_name", "level", "since_seconds", "limit"}, 0};
    std::optional<std::string> task_name, level;
    // These initial values are the defaults Python callers get: entries from the last hour, at
    // most 100 of them.
    std::int64_t since_seconds = 3600, limit = 100;
    if (!parse(kParams, args, nargs, kwnames, task_name, level, since_seconds, limit)) return nullptr;
    // Checked before storage is reached: -1 raises ValueError, while 0 is accepted and passed on
    // as it is.
    if (limit < 0) return raise(PyExc_ValueError, "limit must be non-negative");
    auto r = read_until_signal([&] {
      return q.storage->query_task_logs(task_name, level, seconds_before(now_ms(), since_seconds), limit, q.ns);
    });
    if (!r) return raise_core(r.error());
    return to_list(*r, log_dict);
  });
}

}  // namespace

// Defined outside the unnamed namespace so that other translation units can link to it. CPython
// derives each method's displayed signature from the text before the "--" line, but nothing
// enforces it, so a changed default or parameter must be edited both there and in the function.
// The all-null entry ends the table and has to stay last.
PyMethodDef queue_history_methods[] = {
    {"purge_completed", KESTAL_FASTCALL(purge_completed), METH_FASTCALL | METH_KEYWORDS,
     "purge_completed($self, older_than_seconds)\n--\n\n"
     "Purge completed jobs older than given seconds ago. Returns count deleted."},
    {"archive_old_jobs", KESTAL_FASTCALL(archive_old_jobs), METH_FASTCALL | METH_KEYWORDS,
     "archive_old_jobs($self, older_than_seconds)\n--\n\n"
     "Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."},
    {"get_job_errors", KESTAL_FASTCALL(get_job_errors), METH_FASTCALL | METH_KEYWORDS,
     "get_job_errors($self, job_id)\n--\n\nGet error history for a job."},
    {"get_metrics", KESTAL_FASTCALL(get_metrics), METH_FASTCALL | METH_KEYWORDS,
     "get_metrics($self, task_name=None, since_seconds=3600)\n--\n\n"
     "Get raw metric records for a task (or all tasks)."},
    {"write_task_log", KESTAL_FASTCALL(write_task_log), METH_FASTCALL | METH_KEYWORDS,
     "write_task_log($self, job_id, task_name, level, message, extra=None)\n--\n\n"
     "Write a structured log entry for a task."},
    {"get_task_logs", KESTAL_FASTCALL(get_task_logs), METH_FASTCALL | METH_KEYWORDS,
     "get_task_logs($self, job_id)\n--\n\nGet logs for a specific job."},
    {"query_task_logs", KESTAL_FASTCALL(query_task_logs), METH_FASTCALL | METH_KEYWORDS,
     "query_task_logs($self, task_name=None, level=None, since_seconds=3600, limit=100)\n--\n\n"
     "Query logs with filters."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
