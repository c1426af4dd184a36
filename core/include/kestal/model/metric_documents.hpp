// Stored history records of task metrics and job replays, with their JSON
// documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal {

// One measured attempt of a task.
struct MetricEntry {
  std::string id;
  std::string task_name;
  std::string job_id;
  std::int64_t wall_time_ns = 0;
  std::int64_t memory_bytes = 0;
  bool succeeded = false;
  std::int64_t recorded_at = 0;
  std::optional<std::string> namespace_;  // JSON key "namespace"

  void serialize(std::string& out) const;
  static json::Expected<MetricEntry> deserialize(std::string_view text);
  bool operator==(const MetricEntry&) const = default;
};

// One replay: a job paired with the new job that re-ran its payload.
struct ReplayHistoryEntry {
  std::string id;
  std::string original_job_id;
  std::string replay_job_id;
  std::int64_t replayed_at = 0;
  std::optional<Bytes> original_result;
  std::optional<Bytes> replay_result;
  std::optional<std::string> original_error;
  std::optional<std::string> replay_error;

  void serialize(std::string& out) const;
  static json::Expected<ReplayHistoryEntry> deserialize(std::string_view text);
  bool operator==(const ReplayHistoryEntry&) const = default;
};

}  // namespace kestal
