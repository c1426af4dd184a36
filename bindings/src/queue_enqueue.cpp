// PyQueue.enqueue and PyQueue.enqueue_batch: the product's hot path. Arguments
// are read in place (str as borrowed UTF-8), copied once into the request (a
// bytes payload is not copied at all: the request holds the caller's object),
// and the interpreter lock is released only around the storage write.
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "convert.hpp"
#include "job.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "queue.hpp"

namespace kestal::py {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
// The largest number of seconds whose millisecond count is still checked for
// overflow rather than refused outright.
constexpr double kMaxSeconds = 9223372036854776.0;

// seconds (a float) × 1000, truncated toward zero, saturated to 64 bits.
std::int64_t seconds_to_ms_saturating(double seconds) {
  const double ms = std::trunc(seconds * 1000.0);
  if (ms >= 9223372036854775808.0) return kI64Max;
  if (ms < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(ms);
}

// now + seconds for enqueue: ValueError on a bad or too large value.
bool instant_after(std::int64_t now, double seconds, const char* not_finite, const char* too_large,
                   const char* overflows, std::int64_t& out) {
  if (!std::isfinite(seconds) || seconds < 0) return raise(PyExc_ValueError, not_finite), false;
  if (seconds > kMaxSeconds) return raise(PyExc_ValueError, too_large), false;
  if (__builtin_add_overflow(now, seconds_to_ms_saturating(seconds), &out))
    return raise(PyExc_ValueError, overflows), false;
  return true;
}

// now + seconds for enqueue_batch: a bad value is absent, a large one saturates.
std::optional<std::int64_t> instant_after_saturating(std::int64_t now, double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  return sat_add(now, seconds_to_ms_saturating(seconds));
}

bool to_ms(std::int64_t seconds, const char* overflows, std::int64_t& out) {
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &out)) return raise(PyExc_ValueError, overflows), false;
  return true;
}

std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

PyObject* enqueue(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.enqueue",
                                    {"task_name", "payload", "queue", "priority", "delay_seconds", "max_retries",
                                     "timeout", "unique_key", "metadata", "notes", "depends_on", "expires",
                                     "result_ttl", "debounce_key", "debounce_window_ms", "debounce_max_wait_ms",
                                     "debounce_replace_payload", "debounce_max_pending"},
                                    2};
    NewJob job;
    std::string_view task_name, queue = "default";
    std::optional<std::int32_t> priority, max_retries;
    std::optional<double> delay_seconds, expires;
    std::optional<std::int64_t> timeout, result_ttl, window_ms, max_wait_ms, max_pending;
    std::optional<std::string_view> unique_key, metadata, notes, debounce_key;
    std::optional<std::vector<std::string>> depends_on;
    bool replace_payload = false;
    if (!parse(kParams, args, nargs, kwnames, task_name, job.payload, queue, priority, delay_seconds, max_retries,
               timeout, unique_key, metadata, notes, depends_on, expires, result_ttl, debounce_key, window_ms,
               max_wait_ms, replace_payload, max_pending))
      return nullptr;

    bool debounced = false;
    if (debounce_key) {
      if (!window_ms || !max_wait_ms)
        return raise(PyExc_ValueError,
                     "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
      debounced = true;
    } else if (window_ms || max_wait_ms) {
      return raise(PyExc_ValueError,
                   "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together");
    } else if (replace_payload || max_pending) {
      return raise(PyExc_ValueError,
                   "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
                   "debounce_max_wait_ms");
    }

    const std::int64_t now = now_ms();
    job.scheduled_at = now;
    if (delay_seconds &&
        !instant_after(now, *delay_seconds, "delay_seconds must be a finite non-negative number",
                       "delay_seconds too large", "delay_seconds too large, would overflow", job.scheduled_at))
      return nullptr;
    if (expires) {
      std::int64_t at = 0;
      if (!instant_after(now, *expires, "expires must be a finite non-negative number", "expires too large",
                         "expires too large, would overflow", at))
        return nullptr;
      job.expires_at = at;
    }
    // A negative lifetime or time limit would expire the result at once or
    // time every attempt out at the next reap; refuse them like the
    // constructor refuses a negative queue-wide result_ttl.
    if (result_ttl) {
      if (*result_ttl < 0) return raise(PyExc_ValueError, "result_ttl must be non-negative");
      std::int64_t ms = 0;
      if (!to_ms(*result_ttl, "result_ttl too large, would overflow", ms)) return nullptr;
      job.result_ttl_ms = ms;
    }
    if (timeout && *timeout < 0) return raise(PyExc_ValueError, "timeout must be non-negative");
    if (!to_ms(timeout.value_or(q.default_timeout), "timeout too large, would overflow", job.timeout_ms)) return nullptr;

    job.queue.assign(queue);
    job.task_name.assign(task_name);
    job.priority = priority.value_or(q.default_priority);
    job.max_retries = max_retries.value_or(q.default_retry);
    if (depends_on) job.depends_on = std::move(*depends_on);
    job.unique_key = owned(unique_key);
    job.metadata = owned(metadata);
    job.notes = owned(notes);
    job.namespace_ = q.ns;

    // A Ctrl-C while the store is waited for (another's lock, a server that
    // does not answer) ends the call: before the commit nothing is stored;
    // after it, the exception says what was.
    Result<Job> stored = [&]() -> Result<Job> {
      if (debounced) {
        job.debounce_key = owned(debounce_key);
        DebounceOptions options;
        options.window_ms = *window_ms;
        options.max_wait_ms = *max_wait_ms;
        options.replace_payload = replace_payload;
        options.max_pending = max_pending;
        return without_gil_until_signal([&] { return q.storage->enqueue_debounced(job, options); });
      }
      if (job.unique_key) {
        auto r = without_gil_until_signal([&] { return q.storage->enqueue_unique(job); });
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(r->job);
      }
      return without_gil_until_signal([&] { return q.storage->insert_job(job); });
    }();
    if (!stored) return raise_core(stored.error());
    return after_store(StoredBatch{"the enqueue", 1, stored->id},
                       [&] { return wrap_job(st, std::move(*stored)); });
  });
}

// Element i of an optional list, when the list is long enough and the element
// is not None.
template <class T>
const T* element(const std::optional<std::vector<std::optional<T>>>& list, std::size_t i) {
  if (!list || i >= list->size() || !(*list)[i]) return nullptr;
  return &*(*list)[i];
}

PyObject* enqueue_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.enqueue_batch",
                                    {"task_names", "payloads", "queues", "priorities", "max_retries_list",
                                     "timeouts", "delay_seconds_list", "unique_keys", "metadata_list", "notes_list",
                                     "expires_list", "result_ttl_list"},
                                    2};
    std::vector<std::string> task_names;
    std::vector<SharedBytes> payloads;
    std::optional<std::vector<std::string>> queues;
    std::optional<std::vector<std::optional<std::int32_t>>> priorities, max_retries_list;
    std::optional<std::vector<std::optional<std::int64_t>>> timeouts, result_ttl_list;
    std::optional<std::vector<std::optional<double>>> delays, expires_list;
    std::optional<std::vector<std::optional<std::string>>> unique_keys, metadata_list, notes_list;
    if (!parse(kParams, args, nargs, kwnames, task_names, payloads, queues, priorities, max_retries_list, timeouts,
               delays, unique_keys, metadata_list, notes_list, expires_list, result_ttl_list))
      return nullptr;
    if (task_names.size() != payloads.size())
      return raise(PyExc_ValueError, "task_names and payloads must have the same length");

    const std::int64_t now = now_ms();
    std::vector<NewJob> jobs(task_names.size());
    bool any_unique = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      NewJob& j = jobs[i];
      j.scheduled_at = now;
      if (const double* d = element(delays, i))
        if (auto at = instant_after_saturating(now, *d)) j.scheduled_at = *at;
      if (const double* e = element(expires_list, i)) j.expires_at = instant_after_saturating(now, *e);
      if (const std::int64_t* ttl = element(result_ttl_list, i)) j.result_ttl_ms = sat_mul(*ttl, 1000);
      j.queue = queues && i < queues->size() ? std::move((*queues)[i]) : std::string("default");
      j.task_name = std::move(task_names[i]);
      j.payload = std::move(payloads[i]);
      const std::int32_t* pr = element(priorities, i);
      j.priority = pr ? *pr : q.default_priority;
      const std::int32_t* mr = element(max_retries_list, i);
      j.max_retries = mr ? *mr : q.default_retry;
      const std::int64_t* t = element(timeouts, i);
      if (!to_ms(t ? *t : q.default_timeout, "timeout too large, would overflow", j.timeout_ms)) return nullptr;
      if (const std::string* k = element(unique_keys, i)) {
        j.unique_key = *k;
        any_unique = true;
      }
      if (const std::string* m = element(metadata_list, i)) j.metadata = *m;
      if (const std::string* n = element(notes_list, i)) j.notes = *n;
      j.namespace_ = q.ns;
    }

    // A unique key is honoured as enqueue honours it: a job whose key an active
    // job holds comes back as that job instead of a second row. A Ctrl-C
    // before the commit stops the batch, and nothing of it is stored; one
    // after it raises with a note naming the stored batch.
    auto stored = without_gil_until_signal(
        [&] { return any_unique ? q.storage->enqueue_unique_batch(jobs) : q.storage->enqueue_batch(jobs); },
        SentCommands::Awaited);
    if (!stored) return raise_core(stored.error());
    StoredBatch batch{"the batch", stored->size(), stored->empty() ? std::string() : stored->front().id};
    return after_store(batch, [&] { return wrap_jobs(st, std::move(*stored)); });
  });
}

}  // namespace

PyMethodDef queue_enqueue_methods[] = {
    {"enqueue", KESTAL_FASTCALL(enqueue), METH_FASTCALL | METH_KEYWORDS,
     "enqueue($self, task_name, payload, queue=\"default\", priority=None, delay_seconds=None, max_retries=None, "
     "timeout=None, unique_key=None, metadata=None, notes=None, depends_on=None, expires=None, result_ttl=None, "
     "debounce_key=None, debounce_window_ms=None, debounce_max_wait_ms=None, debounce_replace_payload=False, "
     "debounce_max_pending=None)\n--\n\n"
     "Enqueue a job.\n\n"
     "The three debounce window arguments (debounce_key, debounce_window_ms,\n"
     "debounce_max_wait_ms) travel together: supplying all of them routes the\n"
     "write through the debounced enqueue instead of a plain insert, so a burst\n"
     "on one key collapses into a single run. Supplying only some of them is a\n"
     "caller error rather than a partially applied window, since an absent\n"
     "max_wait_ms would mean an unbounded debounce that starves the job.\n"
     "debounce_max_pending is the target queue's admission cap; only a debounced\n"
     "enqueue carries one, because only storage knows whether the call adds a\n"
     "pending row or slides an open window."},
    {"enqueue_batch", KESTAL_FASTCALL(enqueue_batch), METH_FASTCALL | METH_KEYWORDS,
     "enqueue_batch($self, task_names, payloads, queues=None, priorities=None, max_retries_list=None, "
     "timeouts=None, delay_seconds_list=None, unique_keys=None, metadata_list=None, notes_list=None, "
     "expires_list=None, result_ttl_list=None)\n--\n\n"
     "Enqueue multiple jobs in a single transaction."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
