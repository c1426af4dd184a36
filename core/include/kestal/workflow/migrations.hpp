// The workflow tables' own migrations, applied by the core's runner with a
// bookkeeping table of their own beside the core's.
//
//   workflow_definitions (id, name, version, dag_data, step_metadata, created_at)
//   workflow_runs        (id, definition_id, params, state, started_at, completed_at, error,
//                         parent_run_id, parent_node_name, created_at, namespace)
//   workflow_nodes       (id, run_id, node_name, job_id, status, result_hash, fan_out_count,
//                         started_at, completed_at, error, compensation_job_id,
//                         compensation_started_at, compensation_completed_at, compensation_error)
//
// Unique: (name, version) of a definition, (run_id, node_name) of a node. No
// foreign keys: nothing ties a run to its definition or a node to its run.
#pragma once

#include <string_view>
#include <vector>

#include "kestal/schema/migration.hpp"

namespace kestal::workflow {

inline constexpr std::string_view kWorkflowBookkeepingTable = "workflow_schema_migrations";

// "0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
// "0004_workflow_drop_fan_in_data", in this order.
const std::vector<schema::Migration>& workflow_migrations();

}  // namespace kestal::workflow
