// The three stored workflow records and the run states and node statuses they
// carry. States and statuses are stored and shown by name; their numbers only
// order them and are never stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestal/workflow/step_metadata.hpp"

namespace kestal::workflow {

enum class WorkflowState : std::uint8_t {
  Pending = 0,
  Running = 1,
  Paused = 2,
  Completed = 3,
  CompletedWithFailures = 4,
  Failed = 5,
  Cancelled = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

enum class WorkflowNodeStatus : std::uint8_t {
  Pending = 0,
  Running = 1,
  Completed = 2,
  Failed = 3,
  Skipped = 4,
  WaitingApproval = 5,
  CacheHit = 6,
  Compensating = 7,
  Compensated = 8,
  CompensationFailed = 9,
};

// The stored names, indexed by the enumerators' numbers.
inline constexpr std::array<std::string_view, 10> kStateNames = {
    "pending", "running",   "paused",       "completed",   "completed_with_failures",
    "failed",  "cancelled", "compensating", "compensated", "compensation_failed",
};
inline constexpr std::array<std::string_view, 10> kStatusNames = {
    "pending",          "running",   "completed",    "failed",      "skipped",
    "waiting_approval", "cache_hit", "compensating", "compensated", "compensation_failed",
};

// The stored name ("completed_with_failures", "waiting_approval", ...). Inline,
// so that the statements of the workflow tables write them without this
// library.
inline std::string_view state_name(WorkflowState s) { return kStateNames.at(static_cast<std::size_t>(s)); }
inline std::string_view status_name(WorkflowNodeStatus s) { return kStatusNames.at(static_cast<std::size_t>(s)); }

// The value whose stored name is exactly `text` (case-sensitive), or nothing.
std::optional<WorkflowState> parse_state(std::string_view text);
std::optional<WorkflowNodeStatus> parse_status(std::string_view text);

// How a stored row reads: a name that is no state or status reads as pending.
inline WorkflowState stored_state(std::string_view text) { return parse_state(text).value_or(WorkflowState::Pending); }
inline WorkflowNodeStatus stored_status(std::string_view text) {
  return parse_status(text).value_or(WorkflowNodeStatus::Pending);
}

// completed, completed_with_failures, failed, cancelled, compensated, compensation_failed.
bool is_terminal(WorkflowState s);
// completed, failed, skipped, cache_hit, compensated, compensation_failed.
bool is_terminal(WorkflowNodeStatus s);
// The statuses a fan-out parent is never finished from: completed, failed,
// skipped, cache_hit (narrower than is_terminal: compensated parents still finish).
bool is_fan_out_final(WorkflowNodeStatus s);

// One version of a named workflow graph. Definitions belong to no namespace.
struct WorkflowDefinition {
  std::string id;
  std::string name;
  std::int32_t version = 1;
  std::vector<std::uint8_t> dag_data;  // the DAG document, byte for byte as submitted
  StepMetadataMap step_metadata;
  std::int64_t created_at = 0;

  friend bool operator==(const WorkflowDefinition&, const WorkflowDefinition&) = default;
};

// One execution of a definition. The namespace belongs to the store that wrote
// it, not to the record.
struct WorkflowRun {
  std::string id;
  std::string definition_id;
  std::optional<std::string> params;
  WorkflowState state = WorkflowState::Pending;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  std::int64_t created_at = 0;

  friend bool operator==(const WorkflowRun&, const WorkflowRun&) = default;
};

// The state of one step of one run (fan-out children are further nodes).
struct WorkflowNode {
  std::string id;
  std::string run_id;
  std::string node_name;
  std::optional<std::string> job_id;
  WorkflowNodeStatus status = WorkflowNodeStatus::Pending;
  std::optional<std::string> result_hash;
  std::optional<std::int32_t> fan_out_count;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;
  std::optional<std::string> compensation_job_id;
  std::optional<std::int64_t> compensation_started_at;
  std::optional<std::int64_t> compensation_completed_at;
  std::optional<std::string> compensation_error;

  friend bool operator==(const WorkflowNode&, const WorkflowNode&) = default;
};

}  // namespace kestal::workflow
