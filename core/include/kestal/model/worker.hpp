// One registered worker: the row of the worker registry, as the SQL backends
// store it and as every backend lists it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestal {

// Fields in the registry's column order; optional fields are NULL when absent.
struct WorkerInfo {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;  // "active" or "draining"
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;

  bool operator==(const WorkerInfo&) const = default;
};

}  // namespace kestal
