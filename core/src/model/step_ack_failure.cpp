/*
 * Converts step acknowledgement failures to and from their JSON names; the order of
 * kStepAckFailureNames must match the enum, because a name's index is cast directly.
 */
#include "kestal/model/step_ack_failure.hpp"

#include "kestal/common/try.hpp"

namespace kestal {

json::Expected<StepAckFailure> step_ack_failure_from_name(std::string_view name) {
  KESTAL_TRY_ASSIGN(auto index, json::variant_index(name, kStepAckFailureNames));
  return static_cast<StepAckFailure>(index);
}

void write_value(std::string& out, StepAckFailure f) { json::write_string(out, step_ack_failure_name(f)); }

json::Expected<void> read_value(json::Reader& r, StepAckFailure& f) {
  return json::read_enum(r, f, kStepAckFailureNames);
}

}  // namespace kestal
