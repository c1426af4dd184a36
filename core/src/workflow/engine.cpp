#include "kestal/workflow/engine.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "kestal/common/clock.hpp"
#include "kestal/common/json.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/try.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/workflow/submission.hpp"

namespace kestal::workflow {

namespace {

constexpr std::string_view kTarget = "_kestal::py_queue::workflow_ops";
constexpr std::string_view kNodesTarget = "_kestal::py_queue::workflow_ops::nodes";
constexpr std::string_view kLifecycleTarget = "_kestal::py_queue::workflow_ops::lifecycle";

bool any_open(const std::vector<WorkflowNode>& nodes) {
  for (const auto& n : nodes)
    if (!is_terminal(n.status)) return true;
  return false;
}

bool any_failed(const std::vector<WorkflowNode>& nodes) {
  for (const auto& n : nodes)
    if (n.status == WorkflowNodeStatus::Failed) return true;
  return false;
}

NewJob job_of(const JobSpec& spec, std::string_view run_id, std::string_view node_name, const Bytes& payload,
              std::int64_t now) {
  NewJob job;
  job.task_name = spec.task_name;
  job.queue = spec.queue;
  job.payload = payload;
  job.priority = spec.priority;
  job.max_retries = spec.max_retries;
  job.timeout_ms = spec.timeout_ms;
  job.metadata = workflow_job_metadata(run_id, node_name);
  job.namespace_ = spec.ns;
  job.result_ttl_ms = spec.result_ttl_ms;
  job.scheduled_at = now;
  return job;
}

// Reads {"workflow_run_id": "...", "workflow_node_name": "...", ...}: other
// members are skipped; a repeated member keeps its last value.
json::Expected<std::optional<NodeLink>> parse_link(std::string_view text) {
  json::Reader r(text);
  if (r.peek() != json::Reader::Token::Object) return std::optional<NodeLink>{};
  KESTAL_TRY(r.begin_object());
  std::optional<std::string> run, node;
  bool bad_type = false;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    const bool wanted = *key == "workflow_run_id" || *key == "workflow_node_name";
    if (wanted && r.peek() == json::Reader::Token::String) {
      KESTAL_TRY_ASSIGN(auto value, r.read_string());
      (*key == "workflow_run_id" ? run : node) = std::move(value);
    } else {
      if (wanted) bad_type = true;
      KESTAL_TRY(r.skip_value());
    }
  }
  KESTAL_TRY(r.finish());
  if (bad_type || !run || !node) return std::optional<NodeLink>{};
  return std::optional<NodeLink>{NodeLink{std::move(*run), std::move(*node)}};
}

// Refuses values no job of the step may have (step_job_fault), before
// anything is read or written.
Result<void> check_job_values(const JobSpec& spec) {
  if (auto why = step_job_fault(spec.queue, spec.timeout_ms)) return std::unexpected(CoreError::other(std::string(*why)));
  return {};
}

// Refuses children whose names are not new to the run: a name given twice,
// or one the run has a node of already ("node '{}' already exists in workflow
// run {}"). Each node is its name's, on every store: the SQL stores' unique
// index would refuse a second one only after the parent is claimed, and the
// Redis store would write it over the first, losing that node's state.
Result<void> check_children_new(WorkflowStore& store, std::string_view run_id, const std::vector<std::string>& names) {
  auto taken = [&](std::string_view name) {
    return std::unexpected(
        CoreError::other(fmt::format("node '{}' already exists in workflow run {}", name, run_id)));
  };
  std::unordered_set<std::string_view> given;
  for (const auto& name : names)
    if (!given.insert(name).second) return taken(name);
  KESTAL_TRY_ASSIGN(auto stored, store.list_nodes(run_id));
  for (const auto& n : stored)
    if (given.contains(n.node_name)) return taken(n.node_name);
  return {};
}

}  // namespace

Result<WorkflowRun> get_run_or_error(WorkflowStore& store, std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto run, store.get_run(run_id));
  if (!run) return std::unexpected(CoreError::other(fmt::format("workflow run not found: {}", run_id)));
  return std::move(*run);
}

void cascade_skip_pending_nodes(Storage& storage, WorkflowStore& store, std::string_view run_id,
                                const std::vector<WorkflowNode>& nodes, const std::optional<std::string>& ns) {
  for (const auto& node : nodes) {
    if (node.status != WorkflowNodeStatus::Pending) continue;
    if (node.job_id) {
      if (auto cancelled = storage.cancel_job(*node.job_id, ns); !cancelled)
        KESTAL_WARN(kTarget, "[kestal] cancel_job({}) failed during cascade skip for run {}: {}", *node.job_id,
                    run_id, cancelled.error().message());
    }
    if (auto skipped = store.set_node_status(run_id, node.node_name, WorkflowNodeStatus::Skipped); !skipped)
      KESTAL_WARN(kTarget, "[kestal] skip node '{}' failed for run {}: {}", escaped(node.node_name), run_id,
                  skipped.error().message());
  }
}

std::optional<NodeLink> read_node_link(std::string_view metadata) {
  auto link = parse_link(metadata);
  if (!link) return std::nullopt;
  return std::move(*link);
}

Result<MarkOutcome> mark_node_result(Storage& storage, WorkflowStore& store, const std::optional<std::string>& ns,
                                     const NodeResult& result) {
  KESTAL_TRY_ASSIGN(auto job, storage.get_job(result.job_id, ns));
  if (!job) return MarkOutcome{MarkOutcome::Kind::JobMissing, {}, std::nullopt};
  std::optional<NodeLink> link = job->metadata ? read_node_link(*job->metadata) : std::nullopt;
  if (!link) return MarkOutcome{MarkOutcome::Kind::NotWorkflowJob, {}, std::nullopt};
  const std::string& run_id = link->run_id;
  const std::int64_t now = now_ms();

  if (result.succeeded) {
    KESTAL_TRY(store.complete_node(run_id, link->node_name, now, result.result_hash));
  } else {
    KESTAL_TRY(store.fail_node(run_id, link->node_name, result.error.value_or("failed")));
    if (!result.skip_cascade) {
      KESTAL_TRY_ASSIGN(auto nodes, store.list_nodes(run_id));
      cascade_skip_pending_nodes(storage, store, run_id, nodes, ns);
    }
  }

  KESTAL_TRY_ASSIGN(auto nodes, store.list_nodes(run_id));
  MarkOutcome out{MarkOutcome::Kind::Recorded, std::move(*link), std::nullopt};
  if (any_open(nodes)) return out;
  const bool failed = !result.succeeded || any_failed(nodes);
  const WorkflowState state = failed ? WorkflowState::Failed : WorkflowState::Completed;
  std::optional<std::string_view> error;
  if (failed && result.error) error = *result.error;
  // Guarded: a run that was cancelled or compensated (or closed by another
  // result) keeps how it ended; only the call that closes it reports a state.
  KESTAL_TRY_ASSIGN(bool closed, store.finalize_run(out.link.run_id, state, error, now));
  if (closed) out.final_state = state;
  return out;
}

Result<std::optional<WorkflowState>> finalize_if_terminal(WorkflowStore& store, std::string_view run_id) {
  // An unknown run is refused: its empty node list would otherwise read as
  // "every node finished".
  KESTAL_TRY(get_run_or_error(store, run_id));
  KESTAL_TRY_ASSIGN(auto nodes, store.list_nodes(run_id));
  if (any_open(nodes)) return std::nullopt;
  const bool failed = any_failed(nodes);
  const WorkflowState state = failed ? WorkflowState::Failed : WorkflowState::Completed;
  std::optional<std::string_view> error;
  if (failed) error = kFanOutChildFailed;
  KESTAL_TRY_ASSIGN(bool closed, store.finalize_run(run_id, state, error, now_ms()));
  if (!closed) return std::nullopt;
  return state;
}

Result<void> skip_node(Storage& storage, WorkflowStore& store, const std::optional<std::string>& ns,
                       std::string_view run_id, std::string_view node_name) {
  KESTAL_TRY_ASSIGN(auto node, store.get_node(run_id, node_name));
  if (!node) return {};
  if (node->job_id) {
    if (auto cancelled = storage.cancel_job(*node->job_id, ns); !cancelled)
      KESTAL_WARN(kNodesTarget, "[kestal] cancel_job({}) failed while skipping node '{}' in run {}: {}",
                  *node->job_id, escaped(node_name), run_id, cancelled.error().message());
  }
  return store.set_node_status(run_id, node_name, WorkflowNodeStatus::Skipped);
}

Result<std::optional<std::vector<std::string>>> expand_fan_out(Storage& storage, WorkflowStore& store,
                                                               std::string_view run_id, std::string_view parent,
                                                               const std::vector<std::string>& names,
                                                               const std::vector<Bytes>& payloads,
                                                               const JobSpec& spec) {
  KESTAL_TRY(check_job_values(spec));
  KESTAL_TRY(get_run_or_error(store, run_id));
  // The parent is checked before anything is written: children of a node the
  // run does not have would never be finished.
  KESTAL_TRY_ASSIGN(auto parent_node, store.get_node(run_id, parent));
  if (!parent_node)
    return std::unexpected(CoreError::other(fmt::format("node '{}' not found in workflow run {}", parent, run_id)));
  // A parent with a child count is claimed already: the claim below would
  // fail, and that caller's children are not this one's to check.
  if (parent_node->fan_out_count) return std::nullopt;
  // What the stores would refuse of the children is refused before the claim,
  // the first write: a claimed parent whose children cannot be stored would
  // stay running for ever, and a corrected call could not claim it again.
  for (const auto& name : names)
    KESTAL_TRY(storage.check_text(name, fmt::format("name of fan-out child '{}'", escaped(name))));
  if (!names.empty()) KESTAL_TRY(check_job_texts(storage, parent, spec.task_name, spec.queue, spec.ns));
  if (auto fresh = check_children_new(store, run_id, names); !fresh) {
    // The names may be those of the children of a caller that has claimed the
    // parent since it was read: its claim is the answer, as below.
    KESTAL_TRY_ASSIGN(auto claimed_since, store.get_node(run_id, parent));
    if (claimed_since && claimed_since->fan_out_count) return std::nullopt;
    return std::unexpected(std::move(fresh.error()));
  }

  // Trackers in two workers may both find the fan-out due: the one that
  // records its child count expands it, the other creates nothing.
  KESTAL_TRY_ASSIGN(const bool claimed,
                    store.claim_fan_out(run_id, parent, static_cast<std::int32_t>(names.size())));
  if (!claimed) return std::nullopt;
  const std::int64_t now = now_ms();
  if (names.empty()) {
    KESTAL_TRY(store.complete_node(run_id, parent, now, std::nullopt));
    return std::vector<std::string>{};
  }

  // Nodes first, all at once, then the jobs: a child's job that finishes at
  // once must find its node, or its result would be lost and the fan-out
  // would never finish.
  std::vector<WorkflowNode> nodes;
  nodes.reserve(names.size());
  for (const auto& name : names) {
    WorkflowNode n;
    n.id = new_uuid();
    n.run_id = std::string(run_id);
    n.node_name = name;
    n.status = WorkflowNodeStatus::Pending;
    nodes.push_back(std::move(n));
  }
  KESTAL_TRY(store.insert_nodes(nodes));

  std::vector<std::string> job_ids;
  job_ids.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto stored = storage.insert_job(job_of(spec, run_id, names[i], payloads[i], now));
    Result<void> linked = stored ? store.set_node_job_id(run_id, names[i], stored->id) : Result<void>{};
    if (stored) job_ids.push_back(stored->id);
    if (!stored || !linked) {
      CoreError why = stored ? std::move(linked.error()) : std::move(stored.error());
      // Nothing of a half-made fan-out runs: the jobs already enqueued are
      // cancelled and every child is failed with the reason, so a check of
      // the fan-out sees it finished as failed instead of waiting for ever.
      for (const auto& id : job_ids) (void)storage.cancel_job(id, spec.ns);
      for (const auto& name : names) (void)store.fail_node(run_id, name, why.message());
      return std::unexpected(std::move(why));
    }
  }
  return std::optional<std::vector<std::string>>(std::move(job_ids));
}

Result<std::optional<std::pair<bool, std::vector<std::string>>>> check_fan_out_completion(
    WorkflowStore& store, std::string_view run_id, std::string_view parent) {
  const std::string prefix = std::string(parent) + "[";
  KESTAL_TRY_ASSIGN(auto children, store.list_nodes_with_prefix(run_id, prefix));
  if (children.empty() || any_open(children)) return std::nullopt;
  const bool succeeded = !any_failed(children);
  std::vector<std::string> job_ids;
  job_ids.reserve(children.size());
  for (const auto& c : children)
    if (c.job_id) job_ids.push_back(*c.job_id);
  std::optional<std::string_view> error;
  if (!succeeded) error = kFanOutChildFailed;
  KESTAL_TRY_ASSIGN(bool changed, store.finish_fan_out_parent(run_id, parent, succeeded, error, now_ms()));
  if (!changed) return std::nullopt;
  return std::make_pair(succeeded, std::move(job_ids));
}

Result<std::optional<std::string>> create_deferred_job(Storage& storage, WorkflowStore& store,
                                                       std::string_view run_id, std::string_view node_name,
                                                       const Bytes& payload, const JobSpec& spec) {
  KESTAL_TRY(check_job_values(spec));
  KESTAL_TRY(get_run_or_error(store, run_id));
  // A job for a node that does not exist would run with nowhere to report.
  KESTAL_TRY_ASSIGN(auto node, store.get_node(run_id, node_name));
  if (!node)
    return std::unexpected(
        CoreError::other(fmt::format("node '{}' not found in workflow run {}", node_name, run_id)));
  // Refused before the claim, so that the node stays free for a corrected call.
  KESTAL_TRY(check_job_texts(storage, node_name, spec.task_name, spec.queue, spec.ns));
  // The node is claimed before its job exists: trackers in two workers that
  // both find it due (its predecessors finished at the same instant) must not
  // both enqueue it. The claim holds a reserved id until the job's own id
  // replaces it.
  KESTAL_TRY_ASSIGN(const bool claimed, store.claim_node_job(run_id, node_name, new_uuid()));
  if (!claimed) return std::nullopt;
  auto job = storage.insert_job(job_of(spec, run_id, node_name, payload, now_ms()));
  Result<void> linked = job ? store.set_node_job_id(run_id, node_name, job->id) : Result<void>{};
  if (!job || !linked) {
    CoreError why = job ? std::move(linked.error()) : std::move(job.error());
    // A claimed node without its job would hold the run open for ever: it
    // fails with the reason, and a job that lost its node never runs.
    if (job) (void)storage.cancel_job(job->id, spec.ns);
    (void)store.fail_node(run_id, node_name, why.message());
    return std::unexpected(std::move(why));
  }
  return std::optional<std::string>(std::move(job->id));
}

Result<void> resolve_gate(WorkflowStore& store, std::string_view run_id, std::string_view node_name, bool approved,
                          const std::optional<std::string>& error) {
  if (approved) return store.complete_node(run_id, node_name, now_ms(), std::nullopt);
  return store.fail_node(run_id, node_name, error.value_or("rejected"));
}

Result<void> mark_run_compensated(WorkflowStore& store, std::string_view run_id, std::int64_t completed_at) {
  KESTAL_TRY(store.set_run_state(run_id, WorkflowState::Compensated, std::nullopt));
  return store.set_run_completed_at(run_id, completed_at);
}

Result<void> mark_run_compensation_failed(WorkflowStore& store, std::string_view run_id, std::int64_t completed_at,
                                          std::optional<std::string_view> error) {
  KESTAL_TRY(store.set_run_state(run_id, WorkflowState::CompensationFailed, error));
  return store.set_run_completed_at(run_id, completed_at);
}

Result<bool> cancel_run(Storage& storage, WorkflowStore& store, const std::optional<std::string>& ns,
                        std::string_view run_id) {
  const std::int64_t cancel_time = now_ms();
  std::vector<std::string> worklist{std::string(run_id)};
  std::unordered_set<std::string> visited;
  bool cancelled_named_run = false;
  while (!worklist.empty()) {
    std::string id = std::move(worklist.back());
    worklist.pop_back();
    if (!visited.insert(id).second) continue;
    // Guarded like every close of a run: one that has already ended (or ends
    // meanwhile) keeps how it ended, and nothing below it is touched.
    KESTAL_TRY_ASSIGN(const bool closed, store.finalize_run(id, WorkflowState::Cancelled, std::nullopt, cancel_time));
    if (!closed) {
      // A cancel stopped after closing the named run (Ctrl-C, a killed
      // caller) left its steps pending: a call again skips them. Its child
      // runs are left as they are now: one may have been revived since.
      if (id != run_id) continue;
      KESTAL_TRY_ASSIGN(auto run, store.get_run(id));
      if (!run || run->state != WorkflowState::Cancelled) continue;
      KESTAL_TRY_ASSIGN(auto nodes, store.list_nodes(id));
      cascade_skip_pending_nodes(storage, store, id, nodes, ns);
      continue;
    }
    if (id == run_id) cancelled_named_run = true;
    KESTAL_TRY_ASSIGN(auto nodes, store.list_nodes(id));
    cascade_skip_pending_nodes(storage, store, id, nodes, ns);
    auto children = store.list_child_runs(id);
    if (!children) {
      KESTAL_WARN(kLifecycleTarget, "[kestal] get_child_workflow_runs({}) failed during cancel: {}", id,
                  children.error().message());
      continue;
    }
    for (auto& child : *children) {
      if (is_terminal(child.state) || visited.contains(child.id)) continue;
      worklist.push_back(std::move(child.id));
    }
  }
  return cancelled_named_run;
}

}  // namespace kestal::workflow
