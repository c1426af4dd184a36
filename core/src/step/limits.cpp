/*
 * Decides whether one more step still fits the limits in force, before it is written. The callers
 * pass the count and total so far, and each check works out what they would become; reaching a
 * limit exactly is allowed.
 */
#include "kestal/step/limits.hpp"

#include <string>

#include "kestal/common/saturating.hpp"
#include "kestal/common/try.hpp"

namespace kestal {
namespace {

CoreError exceeded(std::string_view key, const char* limit, std::uint64_t value, std::uint64_t maximum) {
  return CoreError::step_limit_exceeded(std::string(key), limit, value, maximum);
}

}  // namespace

Result<void> check_step_count(std::uint64_t count, std::string_view step_key, const StepLimits& limits) {
  // With a limit of 10, a count of 9 gives 10 and passes, while 10 gives 11 and is refused.
  // Saturation keeps a huge count from wrapping to 0 and passing.
  const std::uint64_t next = sat_add_u(count, 1);
  if (next > limits.step_count_in_force())
    return std::unexpected(exceeded(step_key, "step count", next, limits.step_count_in_force()));
  return {};
}

Result<void> check_run_step(std::uint64_t count, std::uint64_t total, std::uint64_t result_len,
                            std::string_view step_key, const StepLimits& limits) {
  if (result_len > limits.step_bytes_in_force())
    return std::unexpected(exceeded(step_key, "step bytes", result_len, limits.step_bytes_in_force()));
  KESTAL_TRY(check_step_count(count, step_key, limits));
  const std::uint64_t sum = sat_add_u(total, result_len);
  if (sum > limits.total_bytes_in_force())
    return std::unexpected(exceeded(step_key, "total bytes", sum, limits.total_bytes_in_force()));
  return {};
}

Result<void> check_sleep_step(std::uint64_t count, std::uint64_t total, std::string_view step_key,
                              const StepLimits& limits) {
  KESTAL_TRY(check_step_count(count, step_key, limits));
  // A sleep stores no result, so the total is compared as it stands.
  if (total > limits.total_bytes_in_force())
    return std::unexpected(exceeded(step_key, "total bytes", total, limits.total_bytes_in_force()));
  return {};
}

}  // namespace kestal
