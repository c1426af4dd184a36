// RedisWorkflowStore: the workflow store over Redis hashes and indexes (the
// layout is in kestal/workflow/redis_store.hpp). Operations are split by
// record: redis_wf_definitions.cpp, redis_wf_runs.cpp, redis_wf_nodes.cpp;
// connections, keys and the guarded scripts are in redis_wf_store.cpp.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/storage/redis/link.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

class RedisWorkflowStore final : public WorkflowStore {
 public:
  // Over the queue backend's link: its connections, under its key prefix.
  RedisWorkflowStore(storage::redis::RedisLink link, std::optional<std::string> ns);

  Result<std::vector<std::string>> migrate() override { return std::vector<std::string>{}; }

  Result<std::optional<WorkflowDefinition>> get_definition(std::string_view id) override;
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(std::string_view name,
                                                                   std::optional<std::int32_t> version) override;
  Result<WorkflowDefinition> insert_definition(const WorkflowDefinition& def) override;

  Result<void> check_new_run(const WorkflowRun& run) override;

  Result<std::optional<WorkflowRun>> get_run(std::string_view run_id) override;
  Result<void> insert_run(const WorkflowRun& run) override;
  Result<void> set_run_state(std::string_view run_id, WorkflowState state,
                             std::optional<std::string_view> error) override;
  Result<bool> finalize_run(std::string_view run_id, WorkflowState state, std::optional<std::string_view> error,
                            std::int64_t completed_at) override;
  Result<void> set_run_completed_at(std::string_view run_id, std::int64_t completed_at) override;
  Result<std::vector<WorkflowRun>> list_runs(std::optional<std::string_view> definition_name,
                                             std::optional<WorkflowState> state, std::int64_t limit,
                                             std::int64_t offset) override;
  Result<std::vector<WorkflowRun>> list_runs_after(std::optional<std::string_view> definition_name,
                                                   std::optional<WorkflowState> state, std::int64_t limit,
                                                   const std::optional<RunPosition>& after) override;
  Result<std::vector<WorkflowRun>> list_child_runs(std::string_view parent_run_id) override;

  Result<std::optional<WorkflowNode>> get_node(std::string_view run_id, std::string_view node_name) override;
  Result<std::vector<WorkflowNode>> list_nodes(std::string_view run_id) override;
  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(std::string_view run_id, std::string_view prefix) override;
  Result<void> insert_node(const WorkflowNode& node) override;
  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) override;
  Result<void> set_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id) override;
  Result<void> set_node_status(std::string_view run_id, std::string_view node_name,
                               WorkflowNodeStatus status) override;
  Result<void> set_node_running(std::string_view run_id, std::string_view node_name,
                                std::int64_t started_at) override;
  Result<void> complete_node(std::string_view run_id, std::string_view node_name, std::int64_t completed_at,
                             std::optional<std::string_view> result_hash) override;
  Result<void> fail_node(std::string_view run_id, std::string_view node_name, std::string_view error) override;
  Result<void> set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                      std::int32_t count) override;
  Result<bool> claim_node_job(std::string_view run_id, std::string_view node_name, std::string_view job_id) override;
  Result<bool> claim_fan_out(std::string_view run_id, std::string_view node_name, std::int32_t count) override;
  Result<bool> finish_fan_out_parent(std::string_view run_id, std::string_view node_name, bool succeeded,
                                     std::optional<std::string_view> error, std::int64_t completed_at) override;
  Result<void> set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                         std::string_view compensation_job_id, std::int64_t started_at) override;
  Result<void> set_node_compensated(std::string_view run_id, std::string_view node_name,
                                    std::int64_t completed_at) override;
  Result<void> set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                            std::string_view error, std::int64_t completed_at) override;

 private:
  using Connection = storage::redis::Connection;
  using Command = storage::redis::Command;
  using Lease = storage::redis::Lease;

  // A pooled connection for one operation; "redis conn: Redis connection
  // error: {}" when none can be opened.
  Result<Lease> connect();

  // Keys, each under the prefix.
  std::string key(std::string_view a, std::string_view b = {}) const;
  std::string def_key(std::string_view id) const { return key("wf:def:", id); }
  std::string def_by_name_key(std::string_view name) const { return key("wf:def:by_name:", name); }
  std::string run_key(std::string_view id) const { return key("wf:run:", id); }
  std::string runs_all_key() const { return key("wf:runs:all"); }
  std::string runs_by_state_key(std::string_view state) const { return key("wf:runs:by_state:", state); }
  std::string runs_by_def_key(std::string_view def_id) const { return key("wf:runs:by_def:", def_id); }
  std::string children_key(std::string_view run_id) const { return key("wf:children:", run_id); }
  // A node's key joins its run id and its name with ':', and a node name may
  // hold ':' ("a:b" of run R is also "b" of run "R:a"). Runs are given ids of
  // the form job ids have, so a node key is made only from such an id: any
  // other run id is the id of no run, and a node operation answers it as it
  // answers a missing node, without reaching another run's node.
  static bool run_id_form(std::string_view run_id);
  std::string node_key(std::string_view run_id, std::string_view name) const;
  std::string run_nodes_key(std::string_view run_id) const { return key("wf:run_nodes:", run_id); }

  // Whether a run whose hash holds `stored` in its namespace field is visible.
  bool namespace_matches(const std::optional<std::string>& stored) const;
  // Visibility of each run id, in order, with one round trip (none without a
  // namespace: then every id is visible).
  Result<std::vector<bool>> runs_visible(Connection& c, const std::vector<std::string_view>& run_ids);
  // `cmd`, preceded by the HGET of the run's namespace when the store has one.
  std::vector<Command> with_run_namespace(std::string_view run_id, Command cmd) const;
  // The namespace arguments of the guarded scripts ("1", ns or "0", "").
  void push_namespace(std::vector<std::string>& args) const;
  // One guarded write of fields of the node's hash; node-not-found when the
  // node is missing or its run is out of sight.
  Result<void> update_node(std::string_view run_id, std::string_view node_name,
                           std::vector<std::pair<std::string_view, std::string>> fields);
  // Writes `fields` of the node's hash only while it has no `guard_field`;
  // true when this call wrote, false when the node was claimed already, is
  // missing or its run is out of sight.
  Result<bool> claim_node(std::string_view run_id, std::string_view node_name, std::string_view guard_field,
                          std::vector<std::pair<std::string_view, std::string>> fields);
  // Appends the runs of `ids` in order, those missing or out of sight left
  // out, with one pipeline of HGETALLs; the first unreadable one fails the whole.
  Result<void> fetch_runs(Connection& c, std::span<const std::string> ids, std::vector<WorkflowRun>& out);
  // The index a run listing reads: none when a definition name has no definition.
  Result<std::optional<std::string>> run_index(Connection& c, std::optional<std::string_view> definition_name,
                                               std::optional<WorkflowState> state);
  Result<std::optional<WorkflowDefinition>> read_definition(Connection& c, std::string_view id);
  // check_new_run on a connection the caller holds.
  Result<void> check_new_run(Connection& c, const WorkflowRun& run);

  storage::redis::RedisLink link_;
  std::string prefix_;
  std::optional<std::string> ns_;
  storage::redis::Script hset_if_visible_;
  storage::redis::Script finish_fan_out_;
  storage::redis::Script claim_node_;
  storage::redis::Script set_run_state_;
  storage::redis::Script finalize_run_;
  storage::redis::Script insert_definition_;
};

}  // namespace kestal::workflow
