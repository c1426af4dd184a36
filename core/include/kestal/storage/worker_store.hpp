// The worker registry beyond what the reaper election uses (reaper_store.hpp:
// reap_dead_workers, list_live_workers): registration, heartbeats, status and
// the listing. One family of the Storage seam (storage.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/worker.hpp"

namespace kestal {

// What a starting worker reports about itself; the registry adds its status,
// start time and heartbeat.
struct WorkerRegistration {
  std::string worker_id;
  std::string queues;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::optional<std::string> hostname;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;
  std::optional<std::int32_t> pid;
  std::int32_t threads = 0;
};


class WorkerStore {
 public:
  virtual ~WorkerStore() = default;

  // Writes the worker's row whole: status "active", started_at and
  // last_heartbeat now; an existing row of the id is replaced.
  virtual Result<void> register_worker(const WorkerRegistration& registration) = 0;
  // Moves last_heartbeat to now and stores the resource health (absent clears
  // it). A worker without a row (reaped, or never registered) fails with
  // CoreError::Worker: the caller registers it again rather than beating into
  // nothing.
  virtual Result<void> worker_heartbeat(std::string_view worker_id,
                                        const std::optional<std::string>& resource_health) = 0;
  // "draining" or "active"; a worker without a row is no error.
  virtual Result<void> set_worker_status(std::string_view worker_id, bool draining) = 0;
  virtual Result<void> unregister_worker(std::string_view worker_id) = 0;
  virtual Result<std::vector<WorkerInfo>> list_workers() = 0;
};

}  // namespace kestal
