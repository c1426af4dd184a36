/*
 * Maps worker ids to weak references to their native pools, one map per process behind one mutex.
 * A run publishes its pool and later withdraws it; in between, the health call looks the pool up
 * and merges its thread counts into the given JSON text.
 */
#include "worker/runner_health.hpp"

#include <mutex>
#include <unordered_map>

#include "kestal/common/fork.hpp"
#include "kestal/common/json_value.hpp"

namespace kestal::py::worker {

namespace {

struct Published {
  std::mutex mu;
  // Protected by mu.
  std::unordered_map<std::string, std::weak_ptr<NativePool>> by_worker;
};

// This process's: a child of fork() publishes only the pools of its own runs.
Published& published() {
  static auto* p = new ProcessLocal<Published>;  // lives for the process
  return p->get();
}

}  // namespace

void publish_runner_health(const std::string& worker_id, std::weak_ptr<NativePool> pool) {
  auto& p = published();
  std::lock_guard lock(p.mu);
  // Publishing an id again replaces its earlier pool.
  p.by_worker[worker_id] = std::move(pool);
}

void withdraw_runner_health(const std::string& worker_id) {
  auto& p = published();
  std::lock_guard lock(p.mu);
  p.by_worker.erase(worker_id);
}

std::optional<std::string> resource_health_with_runners(const std::string& worker_id,
                                                        std::optional<std::string> given) {
  // Holds the pool alive once the mutex is released, so health() runs without blocking publishers.
  std::shared_ptr<NativePool> pool;
  {
    auto& p = published();
    std::lock_guard lock(p.mu);
    if (auto it = p.by_worker.find(worker_id); it != p.by_worker.end()) pool = it->second.lock();
  }
  // Null when the id is unknown or its pool has already been destroyed.
  if (!pool) return given;
  const NativePool::Health h = pool->health();
  if (h.abandoned == 0) return given;
  json::Value health = json::Value::object();
  if (given) {
    auto parsed = json::Value::parse(*given);
    if (!parsed || !parsed->is_object()) return given;
    health = std::move(*parsed);
  }
  // With 3 abandoned and 1 working, {"a": 1} keeps its member and gains both counts.
  health.set("abandoned_threads", json::Value::integer(static_cast<std::int64_t>(h.abandoned)));
  health.set("working_runners", json::Value::integer(static_cast<std::int64_t>(h.working)));
  return health.dump();
}

}  // namespace kestal::py::worker
