// The workflow engine: the operations that move a run forward, over the
// queue's Storage and its WorkflowStore. Node results and finalisation,
// fan-out and fan-in, deferred jobs, approval gates, compensation records and
// cancellation. Submission is in submission.hpp.
//
// Every function blocks on storage and calls the store and the queue's
// storage in sequence on the calling thread; failures are CoreErrors. The
// log lines (warnings for best-effort steps that failed and were skipped)
// keep the targets the queue's workflow methods have always used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/storage.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

// The run, or "workflow run not found: {}" when the store does not show it.
Result<WorkflowRun> get_run_or_error(WorkflowStore& store, std::string_view run_id);

// Skips every node of `nodes` that is pending in that list, cancelling its
// job first when it has one. Never fails: each failure is logged and the walk
// goes on.
void cascade_skip_pending_nodes(Storage& storage, WorkflowStore& store, std::string_view run_id,
                                const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns);

// The run and node a job's metadata names: both members must be strings of
// one complete JSON object. Nullopt for anything else.
struct NodeLink {
  std::string run_id;
  std::string node_name;
};
std::optional<NodeLink> read_node_link(std::string_view metadata);

// The outcome of one job, recorded on its node.
struct NodeResult {
  std::string job_id;
  bool succeeded = false;
  std::optional<std::string> error;
  bool skip_cascade = false;
  std::optional<std::string> result_hash;
};

struct MarkOutcome {
  enum class Kind { JobMissing, NotWorkflowJob, Recorded } kind = Kind::Recorded;
  NodeLink link;
  // The state this call closed the run with; none while nodes are open, and
  // none when the run had already ended (it is then left as it was).
  std::optional<WorkflowState> final_state;
};

Result<MarkOutcome> mark_node_result(Storage& storage, WorkflowStore& store,
                                     const std::optional<std::string>& ns, const NodeResult& result);

// Closes the run when every node is terminal: failed with "fan-out child
// failed" when a node failed, else completed. None while a node is open or
// when the run had already ended. "workflow run not found: {}" for a run the
// store does not show.
Result<std::optional<WorkflowState>> finalize_if_terminal(WorkflowStore& store,
                                                                    std::string_view run_id);

// Node moves of the tracker: skip (cancelling a pending job), whatever the
// node's status; nothing for a node that does not exist.
Result<void> skip_node(Storage& storage, WorkflowStore& store, const std::optional<std::string>& ns,
                       std::string_view run_id, std::string_view node_name);

// The job values every job created after submission shares (fan-out
// children, deferred steps).
struct JobSpec {
  std::string task_name;
  std::string queue;
  std::int32_t max_retries = 0;
  std::int64_t timeout_ms = 0;
  std::int32_t priority = 0;
  std::optional<std::string> ns;
  std::optional<std::int64_t> result_ttl_ms;
};

// Expands a fan-out once: the caller that records the parent's child count
// (the parent becomes running) creates one child node per name (pending),
// enqueues their jobs and links each node to its job, and gets the children's
// job ids in name order; with no children the parent is completed at once.
// None for a caller that finds the fan-out expanded already. The parent must
// exist. A value no job may have (step_job_fault, submission.hpp: an empty
// queue, a negative time limit), a child name or job text the store cannot
// hold (check_text), and a child name given twice or of a node the run has
// already, are refused before anything is written.
Result<std::optional<std::vector<std::string>>> expand_fan_out(Storage& storage, WorkflowStore& store,
                                                               std::string_view run_id, std::string_view parent,
                                                               const std::vector<std::string>& names,
                                                               const std::vector<Bytes>& payloads,
                                                               const JobSpec& spec);

// Finishes the parent once every child is finished; only the caller that
// finished it gets (all succeeded, the children's job ids).
Result<std::optional<std::pair<bool, std::vector<std::string>>>> check_fan_out_completion(
    WorkflowStore& store, std::string_view run_id, std::string_view parent);

// Enqueues the job of a deferred node that exists and has none yet, and links
// the node to it: the new job's id, or none for a caller that finds the node
// started already. A value no job may have (step_job_fault) and a job text
// the storage cannot hold are refused before the node is claimed, which stays
// as it was; a node whose job cannot be stored or linked for a reason only
// the store can tell fails with the reason.
Result<std::optional<std::string>> create_deferred_job(Storage& storage, WorkflowStore& store,
                                                       std::string_view run_id, std::string_view node_name,
                                                       const Bytes& payload, const JobSpec& spec);

// Cancels the run and every live run below it (depth first, each once). A run
// that has already ended is left as it ended, and so is everything below it.
// True when the named run was cancelled by this call; false when it had
// already ended or the store does not show it.
// Approves a gate (the node completes) or rejects it (the node fails with
// `error`, "rejected" when none is given).
Result<void> resolve_gate(WorkflowStore& store, std::string_view run_id, std::string_view node_name, bool approved,
                          const std::optional<std::string>& error);

// The run's compensation ended at `completed_at`: compensated, or
// compensation_failed with `error` (none clears it).
Result<void> mark_run_compensated(WorkflowStore& store, std::string_view run_id, std::int64_t completed_at);
Result<void> mark_run_compensation_failed(WorkflowStore& store, std::string_view run_id, std::int64_t completed_at,
                                          std::optional<std::string_view> error);

Result<bool> cancel_run(Storage& storage, WorkflowStore& store, const std::optional<std::string>& ns,
                        std::string_view run_id);

}  // namespace kestal::workflow
