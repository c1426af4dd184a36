// Size and count limits of a durable-step session, with their hard caps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

struct StepLimits {
  static constexpr std::uint64_t kStepBytesCap = 1048576;     // 1 MiB
  static constexpr std::uint64_t kTotalBytesCap = 67108864;   // 64 MiB
  static constexpr std::uint64_t kStepCountCap = 100000;

  std::uint64_t step_bytes = 262144;
  std::uint64_t total_bytes = 4194304;
  std::uint64_t step_count = 1000;

  // The limits in force: a value passed above its cap acts as the cap.
  std::uint64_t step_bytes_in_force() const { return std::min(step_bytes, kStepBytesCap); }
  std::uint64_t total_bytes_in_force() const { return std::min(total_bytes, kTotalBytesCap); }
  std::uint64_t step_count_in_force() const { return std::min(step_count, kStepCountCap); }
};

// Passes when one more step keeps the job within the step count; the error
// names the full step key.
Result<void> check_step_count(std::uint64_t count, std::string_view step_key, const StepLimits& limits);

// The checks before a new run step with a result of `result_len` bytes is
// written: step bytes, then step count, then total bytes.
Result<void> check_run_step(std::uint64_t count, std::uint64_t total, std::uint64_t result_len,
                            std::string_view step_key, const StepLimits& limits);

// The checks before a new sleep step is written: step count, then total bytes
// (a sleep adds no bytes but cannot start once the total is over).
Result<void> check_sleep_step(std::uint64_t count, std::uint64_t total, std::string_view step_key,
                              const StepLimits& limits);

}  // namespace kestal
