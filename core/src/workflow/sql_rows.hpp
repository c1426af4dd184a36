// Turning result rows of the workflow tables into records. The column lists
// of statements/workflows.hpp fix the positions the readers rely on.
#pragma once

#include <string>

#include "kestal/db/rows.hpp"
#include "kestal/workflow/records.hpp"

namespace kestal::workflow::detail {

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
