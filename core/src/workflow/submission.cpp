#include "kestal/workflow/submission.hpp"

#include <fmt/format.h>

#include <utility>

#include "kestal/common/clock.hpp"
#include "kestal/common/json.hpp"
#include "kestal/common/log_text.hpp"
#include "kestal/common/try.hpp"
#include "kestal/common/utf8.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/dag/dag.hpp"
#include "kestal/dag/document.hpp"

namespace kestal::workflow {

namespace {

// What the decoder reports for the first ill-formed sequence.
std::string utf8_diagnostic(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Sequence s = utf8::decode(text, i);
    if (!s.valid) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.length, i);
    i += s.length;
  }
  return "invalid utf-8";
}

enum class StepKind : std::uint8_t { Ordinary, CacheHit, Deferred };

// A cache hit wins over deferred.
StepKind kind_of(const WorkflowSubmission& sub, const std::string& step) {
  if (sub.cache_hits.contains(step)) return StepKind::CacheHit;
  if (sub.deferred.contains(step)) return StepKind::Deferred;
  return StepKind::Ordinary;
}

std::string missing_metadata(std::string_view step) { return fmt::format("step '{}' missing from step_metadata", step); }
std::string missing_payload(std::string_view step) { return fmt::format("step '{}' missing from node_payloads", step); }

// Every ordinary step has its metadata and payload, and no step's jobs get
// a value none may have (step_job_fault): an ordinary step's from its
// metadata or the submission's defaults, a deferred one's from its metadata
// (the rest is given when its jobs are made). Nothing is written before this
// holds.
SubmitResult<void> check_steps(const WorkflowSubmission& sub, const std::vector<DagStep>& steps) {
  for (const auto& step : steps) {
    const StepKind kind = kind_of(sub, step.name);
    if (kind == StepKind::CacheHit) continue;
    const auto meta = sub.step_metadata.find(step.name);
    if (kind == StepKind::Ordinary) {
      if (meta == sub.step_metadata.end()) return std::unexpected(SubmitError::invalid(missing_metadata(step.name)));
      if (!sub.node_payloads.contains(step.name)) return std::unexpected(SubmitError::invalid(missing_payload(step.name)));
    }
    if (meta == sub.step_metadata.end()) continue;
    const StepMetadata& m = meta->second;
    std::optional<std::string_view> queue = m.queue;
    if (!queue && kind == StepKind::Ordinary) queue = sub.queue_default;
    if (auto why = step_job_fault(queue, m.timeout_ms)) return std::unexpected(SubmitError::invalid(std::string(*why)));
  }
  return {};
}

// Every text the submission writes, checked against the store that will hold
// it (the workflow store keeps its records beside the queue's), and the run against what insert_run refuses: nothing is written before
// this holds, so a refused submission leaves no trace. The ids are new UUIDs
// and the job metadata is JSON; neither needs a check.
Result<void> check_before_writing(const Storage& storage, WorkflowStore& store, const WorkflowSubmission& sub,
                                  const std::vector<DagStep>& steps, const WorkflowRun& run) {
  KESTAL_TRY(storage.check_text(sub.name, "workflow name"));
  if (sub.params_json) KESTAL_TRY(storage.check_text(*sub.params_json, "run params"));
  if (sub.parent_run_id) KESTAL_TRY(storage.check_text(*sub.parent_run_id, "parent run id"));
  if (sub.parent_node_name) KESTAL_TRY(storage.check_text(*sub.parent_node_name, "parent node name"));
  if (sub.ns) KESTAL_TRY(storage.check_text(*sub.ns, "namespace"));
  for (const auto& step : steps) {
    KESTAL_TRY(storage.check_text(step.name, fmt::format("name of step '{}'", escaped(step.name))));
    if (auto hit = sub.cache_hits.find(step.name); hit != sub.cache_hits.end()) {
      KESTAL_TRY(storage.check_text(hit->second, fmt::format("result hash of step '{}'", escaped(step.name))));
      continue;
    }
    // An ordinary step's job is made now; a deferred step's later, from the
    // task and queue of its metadata when it has some: a store that cannot
    // hold them could never start it.
    auto meta = sub.step_metadata.find(step.name);
    if (meta == sub.step_metadata.end()) continue;
    const StepMetadata& m = meta->second;
    const bool ordinary = kind_of(sub, step.name) == StepKind::Ordinary;
    const std::string_view queue = m.queue ? std::string_view(*m.queue)
                                   : ordinary ? std::string_view(sub.queue_default)
                                              : std::string_view();
    KESTAL_TRY(check_job_texts(storage, step.name, m.task_name, queue, sub.ns));
  }
  // The run's id is new: only a parent can make the store refuse it.
  if (!run.parent_run_id) return {};
  return store.check_new_run(run);
}

bool same_documents(const WorkflowDefinition& stored, const WorkflowSubmission& sub) {
  return stored.dag_data == sub.dag_bytes && step_metadata_eq(stored.step_metadata, sub.step_metadata);
}

SubmitError mismatch(const WorkflowSubmission& sub) {
  return SubmitError::invalid(fmt::format(
      "workflow '{}' version {} already exists with a different graph; submit under a new version instead of "
      "reusing this one",
      sub.name, sub.version));
}

// The id of the definition this run uses: the stored one with the same
// documents, or a new one. When another submitter stores the same name and
// version first, the store hands back theirs and it is compared like any
// stored definition, so two first submissions of one graph both succeed.
SubmitResult<std::string> resolve_definition(WorkflowStore& store, const WorkflowSubmission& sub) {
  auto found = store.get_definition_by_name(sub.name, sub.version);
  if (!found) return std::unexpected(SubmitError::core(std::move(found.error())));
  if (*found) {
    if (!same_documents(**found, sub)) return std::unexpected(mismatch(sub));
    return std::move((*found)->id);
  }
  WorkflowDefinition def;
  def.id = new_uuid();
  def.name = sub.name;
  def.version = sub.version;
  def.dag_data = sub.dag_bytes;
  def.step_metadata = sub.step_metadata;
  def.created_at = now_ms();
  auto stored = store.insert_definition(def);
  if (!stored) return std::unexpected(SubmitError::core(std::move(stored.error())));
  if (stored->id != def.id && !same_documents(*stored, sub)) return std::unexpected(mismatch(sub));
  return std::move(stored->id);
}

std::vector<WorkflowNode> nodes_of(const WorkflowSubmission& sub, const std::vector<DagStep>& steps,
                                   const std::string& run_id, std::int64_t t_run) {
  std::vector<WorkflowNode> nodes;
  nodes.reserve(steps.size());
  for (const auto& step : steps) {
    WorkflowNode n;
    n.id = new_uuid();
    n.run_id = run_id;
    n.node_name = step.name;
    if (auto hit = sub.cache_hits.find(step.name); hit != sub.cache_hits.end()) {
      n.status = WorkflowNodeStatus::CacheHit;
      n.result_hash = hit->second;
      n.completed_at = t_run;
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Enqueues the job of every ordinary step in topological order and records it
// on the step's node. `enqueued` collects the ids of the jobs stored, so that
// a failure can take them back.
SubmitResult<void> enqueue_jobs(Storage& storage, WorkflowStore& store, const WorkflowSubmission& sub,
                                const std::vector<DagStep>& steps, const std::string& run_id, std::int64_t t_run,
                                std::vector<std::string>& enqueued) {
  std::unordered_map<std::string_view, std::string> job_of_step;
  job_of_step.reserve(steps.size());
  for (const auto& step : steps) {
    if (kind_of(sub, step.name) != StepKind::Ordinary) continue;
    auto meta = sub.step_metadata.find(step.name);
    if (meta == sub.step_metadata.end()) return std::unexpected(SubmitError::invalid(missing_metadata(step.name)));
    auto payload = sub.node_payloads.find(step.name);
    if (payload == sub.node_payloads.end()) return std::unexpected(SubmitError::invalid(missing_payload(step.name)));
    const StepMetadata& m = meta->second;

    NewJob job;
    for (const auto& pred : step.predecessors) {
      if (kind_of(sub, pred) != StepKind::Ordinary) continue;
      auto id = job_of_step.find(pred);
      if (id == job_of_step.end())
        return std::unexpected(
            SubmitError::invalid(fmt::format("predecessor '{}' of step '{}' has no job id", pred, step.name)));
      job.depends_on.emplace_back(id->second);
    }
    job.task_name = m.task_name;
    job.queue = m.queue.value_or(sub.queue_default);
    job.payload = payload->second;
    job.priority = m.priority.value_or(sub.default_priority);
    job.max_retries = m.max_retries.value_or(sub.default_retry);
    job.timeout_ms = m.timeout_ms.value_or(sub.default_timeout_ms);
    job.metadata = workflow_job_metadata(run_id, step.name);
    job.namespace_ = sub.ns;
    job.result_ttl_ms = sub.result_ttl_ms;
    job.scheduled_at = t_run;

    auto stored = storage.insert_job(job);
    if (!stored) return std::unexpected(SubmitError::core(std::move(stored.error())));
    enqueued.push_back(stored->id);
    job_of_step.emplace(step.name, stored->id);
    if (auto set = store.set_node_job_id(run_id, step.name, stored->id); !set)
      return std::unexpected(SubmitError::core(std::move(set.error())));
  }
  return {};
}

// After a failure once the run exists: the run is failed with the failure's
// text, and the jobs already enqueued are cancelled (the cancellation reaches
// their dependents too), so that none of them runs for a run that failed.
// Best effort: the submission reports its first failure whatever happens here.
void abandon_run(Storage& storage, WorkflowStore& store, const WorkflowSubmission& sub,
                 const std::string& run_id, const SubmitError& why, const std::vector<std::string>& enqueued) {
  (void)store.set_run_state(run_id, WorkflowState::Failed, why.error.message());
  (void)store.set_run_completed_at(run_id, now_ms());
  for (const auto& job_id : enqueued) (void)storage.cancel_job(job_id, sub.ns);
}

}  // namespace

Result<std::vector<DagStep>> parse_workflow_dag(std::span<const std::uint8_t> dag_bytes) {
  const std::string_view text(reinterpret_cast<const char*>(dag_bytes.data()), dag_bytes.size());
  if (!utf8::is_valid(text))
    return std::unexpected(
        CoreError::serialization(fmt::format("workflow DAG is not valid UTF-8: {}", utf8_diagnostic(text))));
  auto graph = dag::SerializableGraph::deserialize(text);
  if (!graph)
    return std::unexpected(
        CoreError::serialization(fmt::format("failed to deserialize workflow DAG: {}", graph.error().render())));

  std::unordered_map<std::string, std::vector<std::string>> predecessors;
  predecessors.reserve(graph->nodes.size());
  for (const auto& node : graph->nodes) predecessors.try_emplace(node.name);
  for (const auto& edge : graph->edges) predecessors[edge.to].push_back(edge.from);

  auto built = dag::Dag::from_serializable(std::move(*graph));
  if (!built)
    return std::unexpected(CoreError::serialization(fmt::format("failed to build DAG: {}", built.error().message())));
  auto order = built->topological_sort();
  if (!order)
    return std::unexpected(
        CoreError::serialization(fmt::format("topological sort failed: {}", order.error().message())));

  std::vector<DagStep> steps;
  steps.reserve(order->size());
  for (auto& entry : *order) {
    DagStep step{std::move(entry.name), {}};
    if (auto it = predecessors.find(step.name); it != predecessors.end()) step.predecessors = std::move(it->second);
    steps.push_back(std::move(step));
  }
  return steps;
}

std::optional<std::string_view> step_job_fault(std::optional<std::string_view> queue,
                                               std::optional<std::int64_t> timeout_ms) {
  if (queue && queue->empty()) return "queue must not be empty";
  if (timeout_ms && *timeout_ms < 0) return "timeout_ms must be non-negative";
  return std::nullopt;
}

Result<void> check_job_texts(const Storage& storage, std::string_view step, std::string_view task_name,
                             std::string_view queue, const std::optional<std::string>& ns) {
  KESTAL_TRY(storage.check_text(task_name, fmt::format("task name of step '{}'", escaped(step))));
  KESTAL_TRY(storage.check_text(queue, fmt::format("queue of step '{}'", escaped(step))));
  if (ns) KESTAL_TRY(storage.check_text(*ns, "namespace"));
  return {};
}

std::string workflow_job_metadata(std::string_view run_id, std::string_view node_name) {
  std::string out;
  out.reserve(run_id.size() + node_name.size() + 48);
  out += "{\"workflow_node_name\":";
  json::write_string(out, node_name);
  out += ",\"workflow_run_id\":";
  json::write_string(out, run_id);
  out += '}';
  return out;
}

SubmitResult<Submitted> submit_workflow(Storage& storage, WorkflowStore& store,
                                        const WorkflowSubmission& sub) {
  auto steps = parse_workflow_dag(sub.dag_bytes);
  if (!steps) return std::unexpected(SubmitError::core(std::move(steps.error())));
  if (auto checked = check_steps(sub, *steps); !checked) return std::unexpected(std::move(checked.error()));

  // Written running from the start: a job of this run may finish as soon as
  // it is enqueued, and the tracker must then find a run it can finalise,
  // not one a late "set running" would reopen.
  WorkflowRun run;
  run.id = new_uuid();
  run.params = sub.params_json;
  run.state = WorkflowState::Running;
  run.parent_run_id = sub.parent_run_id;
  run.parent_node_name = sub.parent_node_name;
  if (auto checked = check_before_writing(storage, store, sub, *steps, run); !checked)
    return std::unexpected(SubmitError::core(std::move(checked.error())));

  auto definition_id = resolve_definition(store, sub);
  if (!definition_id) return std::unexpected(std::move(definition_id.error()));

  const std::int64_t t_run = now_ms();
  run.definition_id = *definition_id;
  run.started_at = t_run;
  run.created_at = t_run;
  // insert_run checks the parent again: one that went away meanwhile is
  // refused there, with only a new definition written.
  if (auto inserted = store.insert_run(run); !inserted)
    return std::unexpected(SubmitError::core(std::move(inserted.error())));

  // Every node in one transaction before any job exists.
  std::vector<std::string> enqueued;
  SubmitResult<void> created = [&]() -> SubmitResult<void> {
    if (auto nodes = store.insert_nodes(nodes_of(sub, *steps, run.id, t_run)); !nodes)
      return std::unexpected(SubmitError::core(std::move(nodes.error())));
    return enqueue_jobs(storage, store, sub, *steps, run.id, t_run, enqueued);
  }();
  if (!created) {
    abandon_run(storage, store, sub, run.id, created.error(), enqueued);
    return std::unexpected(std::move(created.error()));
  }
  return Submitted{std::move(run.id), std::move(*definition_id)};
}

}  // namespace kestal::workflow
