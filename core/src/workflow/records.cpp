/*
 * Maps stored names to enum values and sorts states and statuses into finished and unfinished.
 */
#include "kestal/workflow/records.hpp"

#include <array>

namespace kestal::workflow {

namespace {

// The position in the array is the enum value, so the name tables must follow the declaration
// order of their enums, counted from zero. Text that matches no name exactly gives nullopt.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

std::optional<WorkflowState> parse_state(std::string_view text) { return find_name<WorkflowState>(kStateNames, text); }
std::optional<WorkflowNodeStatus> parse_status(std::string_view text) {
  return find_name<WorkflowNodeStatus>(kStatusNames, text);
}

// A state not listed here counts as unfinished, so a new final state must be added by hand.
bool is_terminal(WorkflowState s) {
  switch (s) {
    case WorkflowState::Completed:
    case WorkflowState::CompletedWithFailures:
    case WorkflowState::Failed:
    case WorkflowState::Cancelled:
    case WorkflowState::Compensated:
    case WorkflowState::CompensationFailed:
      return true;
    default:
      return false;
  }
}

bool is_terminal(WorkflowNodeStatus s) {
  switch (s) {
    case WorkflowNodeStatus::Completed:
    case WorkflowNodeStatus::Failed:
    case WorkflowNodeStatus::Skipped:
    case WorkflowNodeStatus::CacheHit:
    case WorkflowNodeStatus::Compensated:
    case WorkflowNodeStatus::CompensationFailed:
      return true;
    default:
      return false;
  }
}

// Narrower than is_terminal: Compensated and CompensationFailed are left out.
bool is_fan_out_final(WorkflowNodeStatus s) {
  return s == WorkflowNodeStatus::Completed || s == WorkflowNodeStatus::Failed || s == WorkflowNodeStatus::Skipped ||
         s == WorkflowNodeStatus::CacheHit;
}

}  // namespace kestal::workflow
