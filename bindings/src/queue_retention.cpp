// PyQueue reports on the retention policy: a dry run of what a retention
// purge would delete now, and the windows the elected cleaner last published.
#include "convert.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/scheduler/retention_store.hpp"
#include "queue.hpp"

namespace kestal::py {

namespace {

// The positions are those of kRetentionTables in queue_setup.cpp, where parse_retention_windows
// stores each window at the index of its table's name. "task_logs" is at index 2 there and is read
// from w[2] here. Reordering one side alone would apply windows to the wrong tables without any
// error.
scheduler::RetentionConfig to_config(const RetentionWindows& w) {
  scheduler::RetentionConfig c;
  c.archived_jobs = w[0];
  c.dead_letter = w[1];
  c.task_logs = w[2];
  c.task_metrics = w[3];
  c.job_errors = w[4];
  return c;
}

PyObject* dry_run_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.dry_run_retention", {"retention"}, 0};
    std::optional<std::vector<std::pair<std::string, std::int64_t>>> retention;
    if (!parse(kParams, args, nargs, kwnames, retention)) return nullptr;
    // Candidate windows preview exactly those, without the queue's result
    // lifetime; none previews what this queue's workers would apply.
    std::optional<scheduler::RetentionConfig> config;
    std::optional<std::int64_t> result_ttl_ms;
    // None and an empty dict differ here. None leaves `retention` unset and takes the queue's own
    // settings, while {} enters this branch and previews a policy in which no window was given.
    if (retention) {
      // Tables the caller does not name keep their value-initialised entry: {"task_logs": 60} sets
      // index 2 to 60000 and leaves the other four alone.
      RetentionWindows windows{};
      if (!parse_retention_windows(*retention, windows)) return nullptr;
      config = to_config(windows);
    } else {
      // When the queue was built without a retention argument, `config` stays empty, which tells
      // dry_run that no windows were configured. That is not the same as passing a config made
      // from an empty dict.
      if (q.retention) config = to_config(*q.retention);
      result_ttl_ms = q.result_ttl_ms;
    }
    // The clock is read inside the lambda, when the preview runs, not when the arguments are
    // parsed.
    auto r = read_until_signal([&] { return scheduler::dry_run(*q.storage, config, result_ttl_ms, q.ns, now_ms()); });
    if (!r) return raise_core(r.error());
    return to_str(*r);
  });
}

PyObject* effective_retention(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.effective_retention", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Looks up what was published for this namespace; the queue's own windows and result lifetime
    // play no part. An absent record becomes None below.
    auto r = read_until_signal([&] { return scheduler::read_effective(*q.storage, q.ns); });
    if (!r) return raise_core(r.error());
    return to_optional_str(*r);
  });
}

}  // namespace

PyMethodDef queue_retention_methods[] = {
    {"dry_run_retention", KESTAL_FASTCALL(dry_run_retention), METH_FASTCALL | METH_KEYWORDS,
     "dry_run_retention($self, retention=None)\n--\n\n"
     "Count what a retention purge would delete right now, without deleting\n"
     "anything; returns the preview as a JSON document.\n\n"
     "With no `retention` argument the preview uses this queue's configured (or\n"
     "default-recommended) windows. Passing candidate windows ({table: seconds})\n"
     "previews those instead, so an operator can size a window before setting it\n"
     "without reconfiguring a worker; an explicit empty map previews a disabled\n"
     "policy. See the package's binding-contract document."},
    {"effective_retention", KESTAL_FASTCALL(effective_retention), METH_FASTCALL | METH_KEYWORDS,
     "effective_retention($self)\n--\n\n"
     "The retention windows the elected cleaner last published for this queue's\n"
     "namespace, as a JSON document, or None if no worker has swept yet. See the\n"
     "package's binding-contract document."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
