// Names of StepAckFailure (declared with CoreError) as carried in step
// acknowledgements: "retryable", "permanent", "superseded".
#pragma once

#include <array>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/common/json.hpp"

namespace kestal {

inline constexpr std::array<std::string_view, 3> kStepAckFailureNames = {"retryable", "permanent", "superseded"};

constexpr std::string_view step_ack_failure_name(StepAckFailure f) {
  return kStepAckFailureNames[static_cast<std::size_t>(f)];
}
// Exact match; otherwise "unknown variant `{}`, expected one of `retryable`,
// `permanent`, `superseded`" (without a position).
json::Expected<StepAckFailure> step_ack_failure_from_name(std::string_view name);

// JSON form: the name as a string.
void write_value(std::string& out, StepAckFailure f);
json::Expected<void> read_value(json::Reader& r, StepAckFailure& f);

}  // namespace kestal
