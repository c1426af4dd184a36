// Submitting one run of a workflow: the definition is stored (or the identical
// stored one reused), the run and all its nodes are written, and then every
// runnable step's job is enqueued with its predecessors' jobs as dependencies.
//
// Order matters for the tracker that reacts to job events: the run is written
// as running and every node exists before the first job is enqueued, so a job
// that finishes at once always finds its node and a run that can finish.
//
// Whatever the stores would refuse and can be known before writing is refused
// before the first write, and then nothing is left behind: every text the
// submission stores is checked against the store that holds it (PostgreSQL
// text cannot hold a NUL byte), and a parent run against the store's
// visibility. The same submission with the value corrected is then accepted
// under the same name and version. A submission that fails part way for a
// reason only the store can tell marks the run failed and cancels the jobs it
// had already enqueued, so nothing of it runs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/storage.hpp"
#include "kestal/workflow/step_metadata.hpp"
#include "kestal/workflow/store.hpp"

namespace kestal::workflow {

// A submission's failure: the caller's own mistake (a bad step list, a graph
// that differs from the stored one under its name and version) or a failure
// of the store or the storage.
struct SubmitError {
  CoreError error;
  bool caller_fault = false;

  static SubmitError invalid(std::string message) { return {CoreError::other(std::move(message)), true}; }
  static SubmitError core(CoreError e) { return {std::move(e), false}; }
};

template <class T>
using SubmitResult = std::expected<T, SubmitError>;

struct WorkflowSubmission {
  std::string name;
  std::int32_t version = 1;
  Bytes dag_bytes;
  StepMetadataMap step_metadata;
  std::unordered_map<std::string, Bytes> node_payloads;
  std::string queue_default = "default";
  std::optional<std::string> params_json;
  std::unordered_set<std::string> deferred;
  std::unordered_map<std::string, std::string> cache_hits;  // step -> result hash
  std::optional<std::string> parent_run_id;
  std::optional<std::string> parent_node_name;
  // The queue's own settings.
  std::optional<std::string> ns;
  std::optional<std::int64_t> result_ttl_ms;
  std::int64_t default_timeout_ms = 300000;
  std::int32_t default_priority = 0;
  std::int32_t default_retry = 3;
};

struct Submitted {
  std::string run_id;
  std::string definition_id;
};

// A step of the DAG document with the `from` names of the edges into it, in
// document order (one entry per edge).
struct DagStep {
  std::string name;
  std::vector<std::string> predecessors;
};

// The document's steps in topological order; CoreError::Serialization with
// "workflow DAG is not valid UTF-8: {}", "failed to deserialize workflow DAG:
// {}", "failed to build DAG: {}" or "topological sort failed: {}".
Result<std::vector<DagStep>> parse_workflow_dag(std::span<const std::uint8_t> dag_bytes);

// {"workflow_node_name":...,"workflow_run_id":...}: compact, members by name.
std::string workflow_job_metadata(std::string_view run_id, std::string_view node_name);

// Why no job of a step may have these values, or none: an empty queue is
// one no worker serves ("queue must not be empty", as enqueue refuses it),
// and a negative time limit would time every attempt out at once
// ("timeout_ms must be non-negative"). A value not given is not checked. The
// one rule for every road by which a step's jobs get their values: a step as
// it is declared or submitted, a fan-out and a deferred step.
std::optional<std::string_view> step_job_fault(std::optional<std::string_view> queue,
                                               std::optional<std::int64_t> timeout_ms);

// Refuses a text of a workflow job (task name, queue, namespace) that the
// queue's storage cannot hold, naming `step`, with the error its enqueue
// would end with; the job's metadata is JSON, whose escapes every store holds.
// Called before the first write of whatever makes the job.
Result<void> check_job_texts(const Storage& storage, std::string_view step, std::string_view task_name,
                             std::string_view queue, const std::optional<std::string>& ns);

// Blocking: the store and the storage are called in sequence on this thread.
SubmitResult<Submitted> submit_workflow(Storage& storage, WorkflowStore& store,
                                        const WorkflowSubmission& sub);

}  // namespace kestal::workflow
