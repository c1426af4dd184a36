// One finished attempt as an executor reports it (JobResult), and what result
// handling made of it (JobOutcome).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kestal/common/json.hpp"

namespace kestal::scheduler {

namespace result {

struct Success {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  // The attempt (retry_count) this result belongs to, when the executor knows
  // it; it fences a result the scheduler no longer remembers.
  std::optional<std::int32_t> attempt;
};

struct Failure {
  std::string job_id;
  std::string task_name;
  std::string error;
  std::int32_t retry_count = 0;  // the attempt that failed
  std::int32_t max_retries = 0;
  std::int64_t wall_time_ns = 0;
  bool should_retry = true;
  bool timed_out = false;
};

struct Cancelled {
  std::string job_id;
  std::string task_name;
  std::int64_t wall_time_ns = 0;
  std::optional<std::int32_t> attempt;  // as for Success
};

// The attempt ended in a durable-step sleep, already committed: the job is
// Pending at wake_at and holds no claim.
struct Slept {
  std::string job_id;
  std::string task_name;
  std::int64_t wake_at = 0;
  std::int64_t wall_time_ns = 0;
};

}  // namespace result

using JobResult = std::variant<result::Success, result::Failure, result::Cancelled, result::Slept>;

const std::string& job_id_of(const JobResult& r);
const std::string& task_name_of(const JobResult& r);

// The failure of an attempt that overran its timeout: "job timed out after
// {timeout_ms}ms", retryable, marked timed out. Every pool and the reaper
// report a timeout this one way.
result::Failure timed_out_failure(std::string job_id, std::string task_name, std::int64_t timeout_ms,
                                  std::int32_t retry_count, std::int32_t max_retries, std::int64_t wall_time_ns);

namespace outcome {

struct Completed {
  std::int64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  bool operator==(const Completed&) const = default;
};

struct Retrying {
  bool timed_out = false;
  std::int32_t retry_count = 0;  // the attempt that failed
  std::int64_t wall_time_ns = 0;
  std::string job_id;
  std::string error;
  std::string queue;
  std::string task_name;
  bool operator==(const Retrying&) const = default;
};

struct Dead {
  bool timed_out = false;
  std::int64_t wall_time_ns = 0;
  std::string job_id;
  std::string error;
  std::string queue;
  std::string task_name;
  bool operator==(const Dead&) const = default;
};

struct Cancelled {
  std::int64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  bool operator==(const Cancelled&) const = default;
};

// The fence dropped the result: the job proceeds under another claim.
struct Superseded {
  std::string job_id;
  bool operator==(const Superseded&) const = default;
};

struct Slept {
  std::int64_t wake_at = 0;
  std::int64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;
  bool operator==(const Slept&) const = default;
};

// The store could not take the result now (busy or unreachable): the
// scheduler keeps it and writes it again later (Scheduler::write_kept).
struct Kept {
  std::string job_id;
  bool operator==(const Kept&) const = default;
};

}  // namespace outcome

using JobOutcome = std::variant<outcome::Completed, outcome::Retrying, outcome::Dead, outcome::Cancelled,
                                outcome::Superseded, outcome::Slept, outcome::Kept>;

}  // namespace kestal::scheduler
