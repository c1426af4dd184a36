// The identity of one attempt of a job, as the fence checks it, and the
// outcome of a successful attempt handed over for a batch completion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kestal/common/json.hpp"
#include "kestal/model/job.hpp"

namespace kestal {

// Who runs an attempt: the owner of its execution claim, the job's retry_count
// when the attempt was dispatched, and the claim's epoch (absent for a claim
// taken without one; an epoch is then not compared). An operation given an
// Attempt acts only while that attempt still holds the job, checked inside
// the transaction that writes; otherwise it fails with CoreError::ClaimLost.
struct Attempt {
  std::string owner;
  std::int32_t number = 0;
  std::optional<std::int64_t> epoch;

  bool operator==(const Attempt&) const = default;
};

// One successful attempt of a batch completion.
struct CompletedJob {
  std::string job_id;
  std::string task_name;
  std::optional<Bytes> result;
  std::int64_t wall_time_ns = 0;
  // When given, the completion is fenced on it.
  std::optional<Attempt> attempt;
};

// How a failed attempt ends, as result handling decided it.
struct RetryAt {
  // The next attempt's scheduled_at.
  std::int64_t at = 0;
};
struct ToDeadLetters {
  // The job as the caller read it; the entry is built from it.
  Job job;
  // The entry's metadata (why the job went there), when any.
  std::optional<std::string> metadata;
};

// One failed attempt to record and end: its error row, and then the retry or
// the move to the dead letters.
struct FailedAttempt {
  std::string job_id;
  // The attempt that failed (its retry count), as its error row records it.
  std::int32_t number = 0;
  std::string error;
  std::variant<RetryAt, ToDeadLetters> then;
};

}  // namespace kestal
