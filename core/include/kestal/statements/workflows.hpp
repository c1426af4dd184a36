// Statements over the workflow tables (`workflow_definitions`,
// `workflow_runs`, `workflow_nodes`), in either dialect.
//
// Runs carry the namespace of the store that wrote them. A statement given a
// namespace confines itself to that namespace's runs; one given none sees
// every run. Nodes have no namespace of their own: the SQL store asks whether
// their run is visible before it reads or writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/workflow/records.hpp"

namespace kestal::statements {

using WorkflowNamespace = std::optional<std::string>;

// The columns of the three tables, in the order of their records' fields.
const std::vector<std::string>& workflow_definition_columns();
const std::vector<std::string>& workflow_run_columns();
const std::vector<std::string>& workflow_node_columns();

// --- Definitions
sql::Statement select_workflow_definition(sql::Dialect d, std::string_view id);
// Exactly that version with one; the highest version of the name without.
sql::Statement select_workflow_definition_by_name(sql::Dialect d, std::string_view name,
                                                  std::optional<std::int32_t> version);
// ON CONFLICT (name, version) DO NOTHING: a definition another submitter
// stored first under the same name and version is kept. `step_metadata` is
// the definition's metadata document.
Result<sql::Statement> insert_workflow_definition(sql::Dialect d, const workflow::WorkflowDefinition& def,
                                                  std::string_view step_metadata);

// --- Runs
// COUNT(*) of the run `run_id` in namespace `ns` (0 or 1).
sql::Statement count_workflow_run_in_namespace(sql::Dialect d, std::string_view run_id, std::string_view ns);
sql::Statement select_workflow_run(sql::Dialect d, std::string_view run_id, const WorkflowNamespace& ns);
sql::Statement select_child_workflow_runs(sql::Dialect d, std::string_view parent_run_id,
                                          const WorkflowNamespace& ns);
Result<sql::Statement> insert_workflow_run(sql::Dialect d, const workflow::WorkflowRun& run,
                                           const WorkflowNamespace& ns);
// Writes the state and the error (none writes NULL).
Result<sql::Statement> update_workflow_run_state(sql::Dialect d, std::string_view run_id, const WorkflowNamespace& ns,
                                                 workflow::WorkflowState state,
                                                 std::optional<std::string_view> error);
Result<sql::Statement> update_workflow_run_completed_at(sql::Dialect d, std::string_view run_id,
                                                        const WorkflowNamespace& ns, std::int64_t completed_at);
// State, error and completed_at together, only while the run is pending,
// running or paused: one statement tests and writes.
Result<sql::Statement> finalize_workflow_run(sql::Dialect d, std::string_view run_id, const WorkflowNamespace& ns,
                                             workflow::WorkflowState state, std::optional<std::string_view> error,
                                             std::int64_t completed_at);

// The filters of the run listings. A definition name selects runs through
// their definition (every version of the name).
struct WorkflowRunFilter {
  std::optional<std::string_view> definition_name;
  std::optional<workflow::WorkflowState> state;
};
// One page, newest first (created_at DESC); limit and offset as given.
sql::Statement select_workflow_runs_page(sql::Dialect d, const WorkflowRunFilter& f, const WorkflowNamespace& ns,
                                         std::int64_t limit, std::int64_t offset);
// The runs strictly after (created_at, id) in (created_at, id) descending order.
sql::Statement select_workflow_runs_after(sql::Dialect d, const WorkflowRunFilter& f, const WorkflowNamespace& ns,
                                          std::int64_t limit, std::int64_t created_at, std::string_view id);

// --- Nodes
sql::Statement select_workflow_node(sql::Dialect d, std::string_view run_id, std::string_view node_name);
sql::Statement select_workflow_nodes(sql::Dialect d, std::string_view run_id);
Result<sql::Statement> insert_workflow_node(sql::Dialect d, const workflow::WorkflowNode& node);

// Single-node updates of (run_id, node_name); the caller reads the changed
// row count.
Result<sql::Statement> update_workflow_node_job_id(sql::Dialect d, std::string_view run_id,
                                                   std::string_view node_name, std::string_view job_id);
Result<sql::Statement> update_workflow_node_status(sql::Dialect d, std::string_view run_id,
                                                   std::string_view node_name, workflow::WorkflowNodeStatus status);
// status running, started_at.
Result<sql::Statement> update_workflow_node_running(sql::Dialect d, std::string_view run_id,
                                                    std::string_view node_name, std::int64_t started_at);
// status completed, completed_at, result_hash (none writes NULL).
Result<sql::Statement> update_workflow_node_completed(sql::Dialect d, std::string_view run_id,
                                                      std::string_view node_name, std::int64_t completed_at,
                                                      std::optional<std::string_view> result_hash);
// status failed, error.
Result<sql::Statement> update_workflow_node_failed(sql::Dialect d, std::string_view run_id,
                                                   std::string_view node_name, std::string_view error);
// fan_out_count and status running.
Result<sql::Statement> update_workflow_node_fan_out_count(sql::Dialect d, std::string_view run_id,
                                                          std::string_view node_name, std::int32_t count);
// The claims: job_id only while it is NULL; fan_out_count (and status
// running) only while it is NULL.
Result<sql::Statement> claim_workflow_node_job(sql::Dialect d, std::string_view run_id, std::string_view node_name,
                                               std::string_view job_id);
Result<sql::Statement> claim_workflow_fan_out(sql::Dialect d, std::string_view run_id, std::string_view node_name,
                                              std::int32_t count);
// A fan-out parent not yet completed, failed, skipped or cache_hit becomes
// completed (with completed_at) or failed (with `error`).
Result<sql::Statement> finish_workflow_fan_out_parent(sql::Dialect d, std::string_view run_id,
                                                      std::string_view node_name, bool succeeded,
                                                      std::string_view error, std::int64_t completed_at);
// status compensating, compensation_job_id, compensation_started_at.
Result<sql::Statement> update_workflow_node_compensation_job(sql::Dialect d, std::string_view run_id,
                                                             std::string_view node_name,
                                                             std::string_view compensation_job_id,
                                                             std::int64_t started_at);
// status compensated, compensation_completed_at.
Result<sql::Statement> update_workflow_node_compensated(sql::Dialect d, std::string_view run_id,
                                                        std::string_view node_name, std::int64_t completed_at);
// status compensation_failed, compensation_completed_at, compensation_error.
Result<sql::Statement> update_workflow_node_compensation_failed(sql::Dialect d, std::string_view run_id,
                                                                std::string_view node_name, std::string_view error,
                                                                std::int64_t completed_at);

}  // namespace kestal::statements
