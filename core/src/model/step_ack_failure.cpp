#include "kestal/model/step_ack_failure.hpp"

namespace kestal {

json::Expected<StepAckFailure> step_ack_failure_from_name(std::string_view name) {
  auto index = json::variant_index(name, kStepAckFailureNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<StepAckFailure>(*index);
}

void write_value(std::string& out, StepAckFailure f) { json::write_string(out, step_ack_failure_name(f)); }

json::Expected<void> read_value(json::Reader& r, StepAckFailure& f) {
  return json::read_enum(r, f, kStepAckFailureNames);
}

}  // namespace kestal
