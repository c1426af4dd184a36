// The job record, its status and the options a new job is made from, with the
// job's JSON document (the form the Redis backend stores).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json.hpp"

namespace kestal {

enum class JobStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Complete = 2,
  Failed = 3,
  Dead = 4,
  Cancelled = 5,
};

// Names in code order: "Pending", "Running", "Complete", "Failed", "Dead", "Cancelled".
inline constexpr std::array<std::string_view, 6> kJobStatusNames = {"Pending", "Running", "Complete",
                                                                    "Failed",  "Dead",    "Cancelled"};

constexpr std::int32_t job_status_code(JobStatus s) { return static_cast<std::int32_t>(s); }
constexpr std::string_view job_status_name(JobStatus s) { return kJobStatusNames[static_cast<std::size_t>(s)]; }
constexpr bool is_terminal(JobStatus s) { return s != JobStatus::Pending && s != JobStatus::Running; }
// The status with this code (SQL columns, Redis status-set keys), if any.
std::optional<JobStatus> job_status_from_code(std::int64_t code);
// Exact, case-sensitive name match; otherwise the reader's unknown-variant
// error (without a position).
json::Expected<JobStatus> job_status_from_name(std::string_view name);

// JSON form of a status: its name as a string. The reader also takes
// {"Pending":null}.
void write_value(std::string& out, JobStatus s);
json::Expected<void> read_value(json::Reader& r, JobStatus& s);

// Options of an enqueue from which Job::create makes a job.
struct NewJob {
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::string queue;
  std::string task_name;
  SharedBytes payload;
  std::vector<std::string> depends_on;  // only its emptiness reaches the job (has_deps)
  std::optional<std::string> unique_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<std::string> debounce_key;
  std::int64_t scheduled_at = 0;
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;
  std::int32_t max_retries = 0;
};

// `namespace` is a C++ keyword: the field is `namespace_` (JSON key "namespace").
struct Job {
  std::string id;
  std::string queue;
  std::string task_name;
  SharedBytes payload;
  JobStatus status = JobStatus::Pending;
  std::int32_t priority = 0;
  std::int64_t created_at = 0;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::int32_t retry_count = 0;
  std::int32_t max_retries = 0;
  std::optional<Bytes> result;
  std::optional<std::string> error;
  std::int64_t timeout_ms = 0;
  std::optional<std::string> unique_key;
  std::optional<std::int32_t> progress;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  bool cancel_requested = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::string> namespace_;
  bool has_deps = false;
  std::optional<std::string> debounce_key;

  // A new Pending job: id from the process-wide UUIDv7 generator, created_at
  // from the wall clock (read once). Never fails. (`Job::new` of the design.)
  static Job create(NewJob options);

  // Appends the compact document, all 25 keys in field order.
  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::Expected<Job> deserialize(std::string_view text);

  bool operator==(const Job&) const = default;
};

}  // namespace kestal
