// Stored records of what happened to jobs: failed attempts, dead letters and
// task log lines, with their JSON documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal {

// One failed attempt of a job.
struct JobError {
  std::string id;
  std::string job_id;
  std::int32_t attempt = 0;
  std::string error;
  std::int64_t failed_at = 0;

  void serialize(std::string& out) const;
  static json::Expected<JobError> deserialize(std::string_view text);
  bool operator==(const JobError&) const = default;
};

// A job moved to the dead letters (failed for the last time, or shed).
struct DeadJobEntry {
  std::string id;  // the entry's own id, not the job's
  std::string original_job_id;
  std::string queue;
  std::string task_name;
  Bytes payload;
  std::optional<std::string> error;
  std::int32_t retry_count = 0;
  std::int64_t failed_at = 0;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;  // JSON key "namespace"
  std::int32_t dlq_retry_count = 0;
  bool shed = false;
  std::optional<std::string> origin_job_id;
  std::optional<std::string> job_metadata;

  void serialize(std::string& out) const;
  static json::Expected<DeadJobEntry> deserialize(std::string_view text);
  bool operator==(const DeadJobEntry&) const = default;
};

// One log line a task wrote about its job.
struct LogEntry {
  std::string id;
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<std::string> extra;
  std::int64_t logged_at = 0;
  std::optional<std::string> namespace_;  // JSON key "namespace"

  void serialize(std::string& out) const;
  static json::Expected<LogEntry> deserialize(std::string_view text);
  bool operator==(const LogEntry&) const = default;
};

}  // namespace kestal
