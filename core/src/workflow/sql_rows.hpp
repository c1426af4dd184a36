// Turning result rows of the workflow tables into records. The SELECT lists
// below fix the column positions the readers rely on.
#pragma once

#include <string>

#include "kestal/db/rows.hpp"
#include "kestal/workflow/records.hpp"

namespace kestal::workflow::detail {

inline constexpr const char* kDefinitionColumns = "id, name, version, dag_data, step_metadata, created_at";
inline constexpr const char* kRunColumns =
    "id, definition_id, params, state, started_at, completed_at, error, parent_run_id, parent_node_name, created_at";
inline constexpr const char* kRunColumnsAliased =
    "r.id, r.definition_id, r.params, r.state, r.started_at, r.completed_at, r.error, r.parent_run_id, "
    "r.parent_node_name, r.created_at";
inline constexpr const char* kNodeColumns =
    "id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, completed_at, error, "
    "compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error";

// A stored definition whose step-metadata text is no document fails with
// CoreError::Serialization "failed to deserialize step_metadata: {}".
Result<WorkflowDefinition> definition_from_row(std::string id, std::string name, std::int32_t version,
                                               std::vector<std::uint8_t> dag_data, std::string_view step_metadata,
                                               std::int64_t created_at);

Result<WorkflowDefinition> read_definition(const db::Row& r);
// A state or status text that names none reads as pending.
Result<WorkflowRun> read_run(const db::Row& r);
Result<WorkflowNode> read_node(const db::Row& r);

}  // namespace kestal::workflow::detail
