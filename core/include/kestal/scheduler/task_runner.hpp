// The executor pool as its owners drive it. run_worker and the attached
// Executor hand dispatched jobs to a pool through the worker channel and read
// each attempt's outcome from the result channel; the native (in-process)
// pool and the prefork (child-process) pool both implement TaskRunner.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/bounded_channel.hpp"
#include "kestal/common/json.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/protocol/scheduler_message.hpp"
#include "kestal/scheduler/job_result.hpp"
#include "kestal/scheduler/lease_registry.hpp"
#include "kestal/step/stored_step.hpp"

namespace kestal::scheduler {

using WorkerChannel = BoundedChannel<Job>;
using ResultChannel = BoundedChannel<JobResult>;

// What a pool tells its owner about the jobs it takes; every hook is
// optional and called without the interpreter lock, from the pool's threads.
struct RunHooks {
  // A job left the channel or a runner came free: the owner may claim more.
  std::function<void()> room_made;
  // A runner is about to begin the job: from now on its attempt counts as
  // run. False: the owner gave the job back meanwhile (its run is ending),
  // and the pool must not begin it; there is nothing to report of it.
  std::function<bool(const Job&)> started;
  // Set by an owner that gives back unstarted jobs itself: a job the pool
  // was stopped before starting goes here instead of becoming a failure.
  std::function<void(const Job&)> unstarted;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;

  // The pool's main routine: takes jobs until the channel is closed and
  // empty, or the pool is stopped, and sends one result per job it ran (a
  // job it cannot run becomes a retryable failure, never silence; a job it
  // was stopped before starting goes to `hooks.unstarted` when that is set).
  // Runs on the caller's thread, without the interpreter lock.
  virtual void run(WorkerChannel& jobs, std::shared_ptr<ResultChannel> results, const RunHooks& hooks) = 0;
  // How many more jobs could start at once, not counting those still in the
  // channel; none when the pool does not say (its owner then bounds claims by
  // its in-flight limit alone).
  virtual std::optional<std::size_t> room() const { return std::nullopt; }
  // From now on the next job received is refused and the pool winds down.
  // Returns at once.
  virtual void stop() = 0;
  // Forwards a cancel request for a running job; never blocks. Pools whose
  // jobs cannot be interrupted from outside ignore it.
  virtual void cancel(std::string_view job_id) = 0;
  // The scheduler's job id -> lease map, used to stamp job frames and to
  // refuse answers made under an older lease. Pools without leases drop it.
  virtual void install_lease_map(std::shared_ptr<LeaseRegistry> leases) = 0;
  // Ends the run for good: waits that are still pending refuse, running jobs
  // finish and nothing new starts. Call without the interpreter lock.
  virtual void abandon() = 0;
  // Waits up to `bound` for the pool's own threads after the run ended.
  // Call without the interpreter lock.
  virtual void join(std::chrono::milliseconds bound) = 0;
};

// One durable step a child asks its attached executor to commit.
struct StepCommit {
  std::string job_id;
  std::int32_t seq = 0;
  std::string step_key;
  std::string kind;  // "run" or "sleep"
  std::optional<std::int64_t> wake_at;
  Bytes result;
};

// What a pool running under an attached executor reaches of the attachment:
// per-job side data and the side frames (progress, task logs) that travel to
// the scheduler over the attachment's connection.
class AttachmentSide {
 public:
  virtual ~AttachmentSide() = default;
  // The disabled-middleware list the scheduler sent with the job (empty when
  // the job has no entry).
  virtual std::vector<std::string> job_snapshot(std::string_view job_id) const = 0;
  virtual void send_progress(std::string_view job_id, std::int32_t progress) = 0;
  virtual void send_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                             std::string_view message, const std::optional<std::string>& extra) = 0;
};

// Durable steps of jobs that run under an attached executor: the scheduler
// owns the step store, so replays and commits travel over the connection.
class AttachmentSteps {
 public:
  virtual ~AttachmentSteps() = default;
  // The steps the job already committed, in order.
  virtual Result<std::vector<StoredStep>> step_replay(std::string_view job_id) = 0;
  // Relays the commit and waits for the scheduler's acknowledgement; every
  // failure of its own comes back as a refusing acknowledgement.
  virtual protocol::SchedulerMessage::StepAck commit_step(const StepCommit& commit,
                                                          std::optional<std::chrono::milliseconds> timeout) = 0;
};

}  // namespace kestal::scheduler
