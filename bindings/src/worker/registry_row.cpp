#include "worker/registry_row.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "kestal/common/fork.hpp"
#include "kestal/db/wait_limit.hpp"
#include "kestal/storage/reaper.hpp"
#include "queue.hpp"
#include "worker/python_calls.hpp"
#include "worker/runner_health.hpp"

namespace kestal::py::worker {

namespace {

// One run alive in this process: its registration, and the limit that ends
// the waits of the worker's heartbeats once the run stops. A run that is
// ending no longer has its row written again.
struct LiveRun {
  WorkerRegistration registration;
  std::shared_ptr<db::WaitLimit> beats = std::make_shared<db::WaitLimit>();
  bool ending = false;
};

// The registrations of the runs alive in this process, so that a heartbeat
// that finds its row gone (reaped while the process was stalled) writes it
// again instead of beating into nothing; and the runs under way, whose row a
// beat may miss while the run writes it at its start or takes it away at its
// end.
struct LiveRegistrations {
  std::mutex mu;
  // Protected by mu.
  std::unordered_map<std::string, LiveRun> by_id;
  // Protected by mu: how many marks of a run under way (RunUnderWay) each
  // worker id has.
  std::unordered_map<std::string, int> under_way;
};
// This process's: a child of fork() has no run of its parent's alive, and
// never waits on the lock a parent thread held at the fork.
LiveRegistrations& live_registrations() {
  static auto* r = new ProcessLocal<LiveRegistrations>;  // lives for the process
  return r->get();
}

std::string fingerprint_hex(std::uint64_t h) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kHex[h & 0xF];
  return out;
}

// FNV-1a 64 over the registry's distinct str keys in bytewise order, each as
// its 8-byte big-endian length and its bytes; none without keys.
std::optional<std::string> registry_fingerprint(PyObject* registry) {
  if (!PyDict_Check(registry)) return std::nullopt;
  std::vector<std::string> keys;
  each_str_key(registry, [&](std::string_view key, PyObject*) {
    keys.emplace_back(key);
    return false;
  });
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return std::nullopt;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto feed = [&](unsigned char byte) {
    h ^= byte;
    h *= 0x100000001b3ULL;
  };
  for (const auto& key : keys) {
    const std::uint64_t len = key.size();
    for (int i = 7; i >= 0; --i) feed(static_cast<unsigned char>(len >> (8 * i)));
    for (unsigned char c : key) feed(c);
  }
  return fingerprint_hex(h);
}

std::optional<std::string> host_name() {
  struct utsname u {};
  if (uname(&u) != 0) return std::nullopt;
  Ref s = Ref::steal(PyUnicode_DecodeUTF8(u.nodename, static_cast<Py_ssize_t>(std::strlen(u.nodename)), "replace"));
  const char* text = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

RunUnderWay::RunUnderWay(std::string worker_id) : worker_id_(std::move(worker_id)) {
  auto& live = live_registrations();
  std::lock_guard lock(live.mu);
  ++live.under_way[worker_id_];
}

RunUnderWay::~RunUnderWay() { end(); }

RunUnderWay::RunUnderWay(RunUnderWay&& other) noexcept
    : worker_id_(std::move(other.worker_id_)), marks_(std::exchange(other.marks_, false)) {}

RunUnderWay& RunUnderWay::operator=(RunUnderWay&& other) noexcept {
  if (this != &other) {
    end();
    worker_id_ = std::move(other.worker_id_);
    marks_ = std::exchange(other.marks_, false);
  }
  return *this;
}

void RunUnderWay::end() {
  if (!std::exchange(marks_, false)) return;
  auto& live = live_registrations();
  std::lock_guard lock(live.mu);
  if (auto it = live.under_way.find(worker_id_); it != live.under_way.end() && --it->second == 0)
    live.under_way.erase(it);
}

bool register_row(Storage& storage, WorkerRegistration reg, PyObject* registry) {
  reg.hostname = host_name();
  reg.pid = static_cast<std::int32_t>(getpid());
  reg.sdk = "python";
  reg.sdk_version = "2.0.0";
  reg.registry_fingerprint = registry_fingerprint(registry);
  {
    auto& live = live_registrations();
    std::lock_guard lock(live.mu);
    live.by_id[reg.worker_id] = LiveRun{reg};
  }
  // A Ctrl-C while the store is waited for ends the run before it starts.
  auto written = without_gil_until_signal([&] { return storage.register_worker(reg); });
  if (PyErr_Occurred() ||
      (!written && written.error().kind() == CoreError::Kind::Config && !written.error().transient())) {
    forget_row(reg.worker_id);
    if (!written) raise_core(written.error());
    return false;
  }
  return true;
}

void unregister(Storage& storage, const std::string& worker_id) {
  withdraw_runner_health(worker_id);
  forget_row(worker_id);
  (void)without_gil([&] { return storage.unregister_worker(worker_id); });
}

void mark_row_ending(const std::string& worker_id, std::chrono::steady_clock::time_point beats_until) {
  auto& live = live_registrations();
  std::lock_guard lock(live.mu);
  if (auto it = live.by_id.find(worker_id); it != live.by_id.end()) {
    it->second.beats->end_by(beats_until);
    it->second.ending = true;
  }
}

void forget_row(const std::string& worker_id) {
  auto& live = live_registrations();
  std::lock_guard lock(live.mu);
  live.by_id.erase(worker_id);
}

PyObject* worker_heartbeat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.worker_heartbeat", {"worker_id", "resource_health"}, 1};
    std::string worker_id;
    std::optional<std::string> health;
    if (!parse(kParams, args, nargs, kwnames, worker_id, health)) return nullptr;
    health = resource_health_with_runners(worker_id, std::move(health));
    std::optional<WorkerRegistration> known;
    std::shared_ptr<const db::WaitLimit> limit;
    bool under_way = false;
    {
      auto& live = live_registrations();
      std::lock_guard lock(live.mu);
      if (auto it = live.by_id.find(worker_id); it != live.by_id.end()) {
        if (!it->second.ending) known = it->second.registration;
        limit = it->second.beats;
      }
      under_way = live.under_way.contains(worker_id);
    }
    auto still_live = [&] {
      auto& live = live_registrations();
      std::lock_guard lock(live.mu);
      auto it = live.by_id.find(worker_id);
      return it != live.by_id.end() && !it->second.ending;
    };
    auto reaped = without_gil([&]() -> Result<std::vector<std::string>> {
      // A beat of a run that is stopping waits no longer than its end.
      db::ScopedWaitLimit scope(limit);
      auto beat = q.storage->worker_heartbeat(worker_id, health);
      // A run that ended meanwhile has removed its row on purpose.
      if (!beat && beat.error().kind() == CoreError::Kind::Worker && known && still_live()) {
        // Reaped while alive (a long stall): registered again, so that its
        // claims are not taken for orphans.
        known->resource_health = health;
        beat = q.storage->register_worker(*known);
      } else if (!beat && beat.error().kind() == CoreError::Kind::Worker && under_way) {
        // A run of this process that has not written its row yet, or has
        // already taken it away at its end: there is nothing to keep alive.
        return std::vector<std::string>{};
      }
      if (!beat) return std::unexpected(beat.error());
      return reap_dead_workers_on_heartbeat(*q.storage, worker_id);
    });
    if (!reaped) return raise(PyExc_RuntimeError, reaped.error().message());
    return to_str_list(*reaped);
  });
}

PyObject* set_worker_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState*, QueueState& q) -> PyObject* {
    static constexpr Params kParams{"PyQueue.set_worker_status", {"worker_id", "status"}, 2};
    std::string worker_id, status;
    if (!parse(kParams, args, nargs, kwnames, worker_id, status)) return nullptr;
    if (status != "active" && status != "draining")
      return raise(PyExc_ValueError, "unknown worker status '" + status + "' (expected 'active' or 'draining')");
    auto done = without_gil_until_signal([&] { return q.storage->set_worker_status(worker_id, status == "draining"); });
    if (!done) return raise_core_as(PyExc_RuntimeError, done.error());
    return after_write(done, [] { Py_RETURN_NONE; });
  });
}

}  // namespace kestal::py::worker
