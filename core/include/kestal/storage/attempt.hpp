// The identity of one attempt of a job, as the fence checks it, and the
// outcome of a successful attempt handed over for a batch completion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestal/common/json.hpp"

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

}  // namespace kestal
