// PyQueue named locks with a time to live, and read-only views of the worker
// registry and of the circuit breakers. None is namespace-scoped.
#include "convert.hpp"
#include "queue.hpp"
#include "queue_records.hpp"

namespace kestal::py {

namespace {

// acquire_lock and extend_lock: the same arguments and check.
template <class Call>
PyObject* lease(PyObject* self, const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                Call call) {
  // `call` is the one thing the two callers differ in, so the default time to live, the range
  // check and the conversion of the answer stay the same for acquiring and extending.
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    std::string_view lock_name, owner_id;
    // This value stands when the caller leaves ttl_ms out, since both parameter lists require just
    // the first two arguments. The signatures in queue_ops_methods repeat 30000 and have to change
    // along with it.
    std::int64_t ttl_ms = 30000;
    if (!parse(params, args, nargs, kwnames, lock_name, owner_id, ttl_ms)) return nullptr;
    // Zero is refused along with negative values, before the storage is reached; 1 ms is the
    // shortest lease accepted.
    if (ttl_ms <= 0) return raise(PyExc_ValueError, "ttl_ms must be positive");
    // A false answer from the storage is a result, not a failure: it goes back to Python as False,
    // and no exception is raised for it.
    return call_store(Access::Writes, [&] { return call(*q.storage, lock_name, owner_id, ttl_ms); },
                      [](bool held) { return py_bool(held); });
  });
}

PyObject* acquire_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.acquire_lock", {"lock_name", "owner_id", "ttl_ms"}, 2};
  return lease(
      self, kParams, args, nargs, kwnames,
      [](Storage& s, std::string_view n, std::string_view o, std::int64_t t) { return s.acquire_lock(n, o, t); });
}

// Takes the same path as acquire_lock and differs only in the storage method called. The owner is
// passed on too, so the storage can tell whose lease is to be extended.
PyObject* extend_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Params kParams{"PyQueue.extend_lock", {"lock_name", "owner_id", "ttl_ms"}, 2};
  return lease(
      self, kParams, args, nargs, kwnames,
      [](Storage& s, std::string_view n, std::string_view o, std::int64_t t) { return s.extend_lock(n, o, t); });
}

// Has no ttl_ms, so it does not go through lease, and both of its arguments are required.
PyObject* release_lock(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.release_lock", {"lock_name", "owner_id"}, 2};
    std::string_view lock_name, owner_id;
    if (!parse(kParams, args, nargs, kwnames, lock_name, owner_id)) return nullptr;
    return call_store(Access::Writes, [&] { return q.storage->release_lock(lock_name, owner_id); },
                      [](bool released) { return py_bool(released); });
  });
}

PyObject* get_lock_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.get_lock_info", {"lock_name"}, 1};
    std::string_view lock_name;
    if (!parse(kParams, args, nargs, kwnames, lock_name)) return nullptr;
    // The answer has two layers: the outer one tells whether the read worked, the inner one
    // whether there is a lock to report. A failed read raises, while an absent lock is an ordinary
    // None.
    auto r = read_until_signal([&] { return q.storage->get_lock_info(lock_name); });
    if (!r) return raise_core(r.error());
    if (!*r) Py_RETURN_NONE;
    // Refers into `r`, which has to outlive the dict being built below.
    const LockInfo& lock = **r;
    return DictBuilder()
        .set("lock_name", to_str(lock.lock_name))
        .set("owner_id", to_str(lock.owner_id))
        .set("acquired_at", py_int(lock.acquired_at))
        .set("expires_at", py_int(lock.expires_at))
        .release();
  });
}

// Optional fields go through the to_optional_ helpers, so an absent value becomes None and its key
// stays in the dict. If a conversion fails, the builder releases null and to_list gives up the
// whole list.
PyObject* worker_dict(const WorkerInfo& w) {
  return DictBuilder()
      .set("worker_id", to_str(w.worker_id))
      .set("last_heartbeat", py_int(w.last_heartbeat))
      .set("queues", to_str(w.queues))
      .set("status", to_str(w.status))
      .set("tags", to_optional_str(w.tags))
      .set("resources", to_optional_str(w.resources))
      .set("resource_health", to_optional_str(w.resource_health))
      .set("threads", py_int(w.threads))
      .set("started_at", to_optional_int(w.started_at))
      .set("hostname", to_optional_str(w.hostname))
      .set("pid", to_optional_int(w.pid))
      .set("pool_type", to_optional_str(w.pool_type))
      .set("sdk", to_optional_str(w.sdk))
      .set("sdk_version", to_optional_str(w.sdk_version))
      .set("registry_fingerprint", to_optional_str(w.registry_fingerprint))
      .release();
}

// Codes other than 1 and 2 read as closed, so 0 gives "closed" and so would an unknown 7. A new
// state needs its own case here, or it would be reported as closed.
const char* breaker_state_name(std::int32_t code) {
  switch (code) {
    case 1: return "open";
    case 2: return "half_open";
    default: return "closed";
  }
}

// The numeric state leaves as its name, so Python callers do not depend on the stored codes. The
// two timestamps may be None; the counters and limits are plain integers.
PyObject* breaker_dict(const CircuitBreakerState& b) {
  return DictBuilder()
      .set("task_name", to_str(b.task_name))
      .set("state", to_str(breaker_state_name(b.state)))
      .set("failure_count", py_int(b.failure_count))
      .set("last_failure_at", to_optional_int(b.last_failure_at))
      .set("opened_at", to_optional_int(b.opened_at))
      .set("threshold", py_int(b.threshold))
      .set("window_ms", py_int(b.window_ms))
      .set("cooldown_ms", py_int(b.cooldown_ms))
      .release();
}

PyObject* list_workers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_workers", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    auto r = read_until_signal([&] { return q.storage->list_workers(); });
    if (!r) return raise_core(r.error());
    // Python gets either the complete list or an exception, because to_list drops a partly filled
    // list when one record fails. With no workers the result is an empty list, not None.
    return to_list(*r, worker_dict);
  });
}

PyObject* list_circuit_breakers(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.list_circuit_breakers", {}, 0};
    if (!parse(kParams, args, nargs, kwnames)) return nullptr;
    // Records are read in one storage call and turned into Python objects afterwards, outside the
    // lambda.
    auto r = read_until_signal([&] { return q.storage->list_circuit_breakers(); });
    if (!r) return raise_core(r.error());
    return to_list(*r, breaker_dict);
  });
}

}  // namespace

// The text before the "--" line is what CPython exposes as the signature, so its names and
// defaults must agree with the parameter lists above. The closing null entry is required:
// queue_methods() copies entries until it meets a null name.
PyMethodDef queue_ops_methods[] = {
    {"acquire_lock", KESTAL_FASTCALL(acquire_lock), METH_FASTCALL | METH_KEYWORDS,
     "acquire_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\n"
     "Acquire a distributed lock. Returns True if acquired."},
    {"extend_lock", KESTAL_FASTCALL(extend_lock), METH_FASTCALL | METH_KEYWORDS,
     "extend_lock($self, lock_name, owner_id, ttl_ms=30000)\n--\n\nExtend a lock's TTL. Returns True if extended."},
    {"release_lock", KESTAL_FASTCALL(release_lock), METH_FASTCALL | METH_KEYWORDS,
     "release_lock($self, lock_name, owner_id)\n--\n\nRelease a distributed lock. Returns True if released."},
    {"get_lock_info", KESTAL_FASTCALL(get_lock_info), METH_FASTCALL | METH_KEYWORDS,
     "get_lock_info($self, lock_name)\n--\n\nGet info about a lock. Returns dict or None."},
    {"list_workers", KESTAL_FASTCALL(list_workers), METH_FASTCALL | METH_KEYWORDS,
     "list_workers($self)\n--\n\nList all registered workers."},
    {"list_circuit_breakers", KESTAL_FASTCALL(list_circuit_breakers), METH_FASTCALL | METH_KEYWORDS,
     "list_circuit_breakers($self)\n--\n\nList all circuit breaker states."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
