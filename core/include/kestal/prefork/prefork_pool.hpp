// The prefork pool: every job runs in a child process that speaks the frame
// protocol over its standard input (frames from the pool) and standard output
// (frames from the child). A crashing task takes only its child down; the
// pool restarts it, with a growing pause between failed starts.
//
// Owners drive it through TaskRunner: run_worker hands it the scheduler's
// lease map; an attached executor installs its side and step channels right
// after attaching (install_side, install_steps) and installs no lease map.
//
//   auto pool = PreforkPool::create({.children = 4, .app_path = "app:queue",
//                                    .claim_owner = worker_id});
//   pool->install_lease_map(scheduler->leases());
//   pool->run(jobs, results, hooks);   // blocks until the channel closes or stop()
//
// Threads: run() is the main routine, on the caller's thread (it spawns and
// handshakes children, writes job frames and shuts the children down); one
// reader thread per live child, a watchdog (job deadlines) and a cancel
// router are the pool's own and are joined before run() returns. Each child's
// slot list, process and writer sit behind a mutex of their own; no pool code
// holds two of them at once. Nothing here calls into Python.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/scheduler/task_runner.hpp"

namespace kestal::prefork {

struct PreforkOptions {
  // Child processes (at least 1).
  std::size_t children = 1;
  // Third argument of every child's command line, also when empty.
  std::string app_path;
  // Exported to each child as KESTAL_CLAIM_OWNER; none removes the variable
  // from the child's environment.
  std::optional<std::string> claim_owner;
  // Relay durable-step commits to the installed step channel and advertise
  // "steps" to the children.
  bool relay_steps = false;
  // The program started for each child; none reads KESTAL_PYTHON ("python"
  // when unset). Its arguments are "-m", "kestal.prefork" and app_path.
  std::optional<std::string> python;
  // A child that has not said hello within this time is killed. None reads
  // KESTAL_PREFORK_HANDSHAKE_TIMEOUT_MS (a count of milliseconds), else 30 s:
  // the child imports the application before its hello, which can be slow.
  std::optional<std::chrono::milliseconds> handshake_timeout;
  // At shutdown, how long each child may take to exit before it is killed.
  std::chrono::milliseconds exit_wait{30000};
};

class PreforkPool final : public scheduler::TaskRunner {
 public:
  static std::shared_ptr<PreforkPool> create(PreforkOptions options);
  ~PreforkPool() override;

  // The main routine: starts the children, dispatches each job to the least
  // loaded live child, restarts dead children, and shuts the children down
  // when the channel is closed and empty or the pool is stopped. A job it
  // cannot deliver becomes a retryable failure in `results`.
  void run(scheduler::WorkerChannel& jobs, std::shared_ptr<scheduler::ResultChannel> results,
           const scheduler::RunHooks& hooks) override;
  void stop() override;
  // Queues the id for the cancel router without blocking; a pool that is not
  // running ignores it.
  void cancel(std::string_view job_id) override;
  void install_lease_map(std::shared_ptr<scheduler::LeaseRegistry> leases) override;
  // As stop(): running jobs finish, nothing new is written to a child.
  void abandon() override;
  // run() joins its own threads before it returns; nothing is left to wait for.
  void join(std::chrono::milliseconds bound) override;

  // The attachment's side channel (disabled-middleware lists, progress and
  // task-log lines); replaces and releases the previous one.
  void install_side(std::shared_ptr<scheduler::AttachmentSide> side);
  // The attachment's step channel (replays and step commits).
  void install_steps(std::shared_ptr<scheduler::AttachmentSteps> steps);

  // Children restarted since run() began (for tests and status lines).
  std::uint64_t restarts() const;

  // Why run() gave up without serving (no child could be started, or the
  // pool's own threads could not); none while it serves or when it ended in
  // order.
  std::optional<std::string> gave_up() const;

  // The pool's shared state, opaque outside the pool's own sources.
  struct State;

 private:
  explicit PreforkPool(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace kestal::prefork
