// The workflow store: definitions, runs and nodes, beside the queue's own
// storage. One interface, one implementation per backend kind (SQL for both
// dialects in sql_store.hpp); callers hold a std::shared_ptr<WorkflowStore>
// and never know which backend they have.
//
//   auto store = SqlWorkflowStore::open(sqlite_pool, namespace_);   // migrates, then builds
//   if (!store) return std::unexpected(store.error());
//   KESTAL_TRY((*store)->insert_run(run));
//   KESTAL_TRY_ASSIGN(auto nodes, (*store)->list_nodes(run.id));
//
// The namespace belongs to the store, not to the operations: a store with a
// namespace sees only the runs it wrote (and their nodes); one without sees
// every run. Definitions are shared by all namespaces. Timestamps are the
// callers'; the store never makes one.
//
// Threads: a store holds no mutable state and no connection between calls;
// any number of threads may call it at once, each call taking its own
// connection. The decisions between concurrent callers (starting a deferred
// node once, expanding a fan-out once, finishing its parent once, closing a
// run once) lie in the guarded updates of claim_node_job, claim_fan_out,
// finish_fan_out_parent and finalize_run.
//
// Every failure is a CoreError: the storage layer's (pool, storage), or a
// workflow error's message as CoreError::Other ("workflow run not found: {}",
// "node '{}' not found in workflow run {}", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/workflow/records.hpp"

namespace kestal::workflow {

// A keyset position of the run listing: the created_at and id of the last run
// of the previous page.
struct RunPosition {
  std::int64_t created_at = 0;
  std::string id;
};

// Limit and offset of one page, as every backend applies them: negative values
// read as 0 (an empty page, never "no limit"), and the index one past the
// page's end saturates instead of overflowing.
struct PageBounds {
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  // offset + limit, saturated at the largest 64-bit value.
  std::int64_t end() const;
};
PageBounds page_bounds(std::int64_t limit, std::int64_t offset);

// The run states a finalisation may close: pending, running, paused.
bool is_live_for_finalisation(WorkflowState s);

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;

  // Applies the pending workflow migrations; the names applied now, in order
  // (empty when current, and always for a backend without a schema).
  virtual Result<std::vector<std::string>> migrate() = 0;

  // --- Definitions (shared by all namespaces)
  virtual Result<std::optional<WorkflowDefinition>> get_definition(std::string_view id) = 0;
  // With a version: exactly that one; without: the highest version of the name.
  virtual Result<std::optional<WorkflowDefinition>> get_definition_by_name(std::string_view name,
                                                                           std::optional<std::int32_t> version) = 0;
  // Stores `def` unless a definition with its name and version is stored
  // already, and gives the definition now stored under that name and version:
  // `def` itself, or the one another submitter stored first. The caller
  // compares the two and uses the stored one's id, so two first submissions of
  // one definition both succeed with a single row. A different definition
  // with the same id is a storage error.
  virtual Result<WorkflowDefinition> insert_definition(const WorkflowDefinition& def) = 0;

  // --- Checks before writing, for callers that write several records and
  // must refuse before the first (the texts they write are checked by the
  // queue's Storage::check_text: this store keeps its records beside it).
  // Refuses the run as insert_run would before writing it (a parent out of
  // sight), writing nothing; insert_run makes the same check itself.
  virtual Result<void> check_new_run(const WorkflowRun& run) = 0;

  // --- Runs (confined to the store's namespace)
  virtual Result<std::optional<WorkflowRun>> get_run(std::string_view run_id) = 0;
  // Writes the store's namespace beside the run. A parent run must be visible:
  // "parent workflow run not found: {}" otherwise.
  virtual Result<void> insert_run(const WorkflowRun& run) = 0;
  // Always writes the error (none clears it). A run that is not visible is left
  // alone without an error, as is one that does not exist.
  virtual Result<void> set_run_state(std::string_view run_id, WorkflowState state,
                                     std::optional<std::string_view> error) = 0;
  virtual Result<void> set_run_completed_at(std::string_view run_id, std::int64_t completed_at) = 0;
  // Closes a live run (pending, running or paused): state, error (none clears
  // it) and completed_at together. A run that has already ended (cancelled,
  // compensating, completed, failed, ...) is left exactly as it is, so a late
  // node result never overwrites how a run ended. True when this call closed
  // the run; false for an ended, missing or invisible run. Backends override
  // it with one guarded update; this default reads then writes.
  virtual Result<bool> finalize_run(std::string_view run_id, WorkflowState state,
                                    std::optional<std::string_view> error, std::int64_t completed_at);
  // One page, newest first. The name filter selects runs through their
  // definition's name.
  virtual Result<std::vector<WorkflowRun>> list_runs(std::optional<std::string_view> definition_name,
                                                     std::optional<WorkflowState> state, std::int64_t limit,
                                                     std::int64_t offset) = 0;
  // The runs strictly after `after` in (created_at, id) descending order; from
  // the newest run without a position.
  virtual Result<std::vector<WorkflowRun>> list_runs_after(std::optional<std::string_view> definition_name,
                                                           std::optional<WorkflowState> state, std::int64_t limit,
                                                           const std::optional<RunPosition>& after) = 0;
  virtual Result<std::vector<WorkflowRun>> list_child_runs(std::string_view parent_run_id) = 0;

  // --- Nodes (visible through their run)
  virtual Result<std::optional<WorkflowNode>> get_node(std::string_view run_id, std::string_view node_name) = 0;
  // In no particular order; empty for a run that is not visible.
  virtual Result<std::vector<WorkflowNode>> list_nodes(std::string_view run_id) = 0;
  // The run's nodes whose name begins with `prefix`, compared byte for byte
  // (no wildcards, case-sensitive).
  virtual Result<std::vector<WorkflowNode>> list_nodes_with_prefix(std::string_view run_id,
                                                                   std::string_view prefix) = 0;
  // "workflow run not found: {}" when the node's run is not visible.
  virtual Result<void> insert_node(const WorkflowNode& node) = 0;
  // All of the list or none of it.
  virtual Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) = 0;

  // Single-node updates: "node '{}' not found in workflow run {}" when the run
  // is not visible or has no such node. They write what they are told,
  // whatever the node's current status.
  virtual Result<void> set_node_job_id(std::string_view run_id, std::string_view node_name,
                                       std::string_view job_id) = 0;
  virtual Result<void> set_node_status(std::string_view run_id, std::string_view node_name,
                                       WorkflowNodeStatus status) = 0;
  virtual Result<void> set_node_running(std::string_view run_id, std::string_view node_name,
                                        std::int64_t started_at) = 0;
  // Always writes the result hash (none clears it).
  virtual Result<void> complete_node(std::string_view run_id, std::string_view node_name, std::int64_t completed_at,
                                     std::optional<std::string_view> result_hash) = 0;
  virtual Result<void> fail_node(std::string_view run_id, std::string_view node_name, std::string_view error) = 0;
  // Also puts the node (back) into running.
  virtual Result<void> set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                              std::int32_t count) = 0;
  // Claims a node for the one caller that starts it. claim_node_job links a
  // node that has no job yet to `job_id`; claim_fan_out records the child
  // count of a node that has none yet and puts it into running. Of concurrent
  // callers exactly one gets true; false for a node already claimed, missing
  // or invisible.
  virtual Result<bool> claim_node_job(std::string_view run_id, std::string_view node_name,
                                      std::string_view job_id) = 0;
  virtual Result<bool> claim_fan_out(std::string_view run_id, std::string_view node_name, std::int32_t count) = 0;
  // Finishes a fan-out parent at most once: completed with completed_at, or
  // failed with the error ("fan-out child failed" when none); only while it is
  // not completed, failed, skipped or cache_hit. True when this call changed
  // it; false for a finished, missing or invisible node. completed_at is not
  // written when the parent fails.
  virtual Result<bool> finish_fan_out_parent(std::string_view run_id, std::string_view node_name, bool succeeded,
                                             std::optional<std::string_view> error, std::int64_t completed_at) = 0;
  virtual Result<void> set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                 std::string_view compensation_job_id, std::int64_t started_at) = 0;
  virtual Result<void> set_node_compensated(std::string_view run_id, std::string_view node_name,
                                            std::int64_t completed_at) = 0;
  virtual Result<void> set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                    std::string_view error, std::int64_t completed_at) = 0;
};

// The error a fan-out parent gets when no other text is given.
inline constexpr std::string_view kFanOutChildFailed = "fan-out child failed";

}  // namespace kestal::workflow
