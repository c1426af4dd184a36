// The native pool: plain callables run on the pool's own runner threads (at
// most `plain_permits` at once), coroutine functions go to the package's
// AsyncTaskExecutor with a PyJobPermit (at most `async_permits` at once).
//
// A plain attempt that overruns its job's timeout (counted from the moment a
// runner takes the job) is answered as timed out by the pool's runner watch
// within moments of its deadline; its runner thread is abandoned (asked to
// stop with a TimeoutError at its next bytecode, and its late result
// dropped) and a fresh runner takes its place, up to as many fresh runners
// standing in for stuck ones as the pool has runners. Past that bound the
// pool runs short until a stuck runner comes back.
//
// A coroutine attempt is timed here too, from the moment it is handed to the
// executor: past its deadline it is answered as timed out, the executor's
// late answer is dropped by the result sender, and an executor that offers
// `_cancel_overrun(job_id)` is asked to cancel the coroutine first. The
// package's executor returns once the cancel is delivered on its loop, or
// after a bounded wait when a coroutine holds the loop: the report then goes
// out first, and the cancelled coroutine may take the step it had queued
// after its job is seen timed out. A coroutine that swallows the cancel runs
// on to its end. Its permit stays with the coroutine until the coroutine has
// ended. One watch thread reports every coroutine deadline, so a wait for a
// held loop delays the reports behind it too.
//
// Threads: the dispatch loop runs on the caller of run() (the worker's
// background thread); the runner threads and the two watch threads are the
// pool's and outlive run() until join (runners stuck in a task are left
// behind). Python objects are touched only with the interpreter lock held;
// the state that holds them is released with the lock taken.
#pragma once

#include <Python.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestal/scheduler/handed_attempts.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "kestal/scheduler/task_runner.hpp"
#include "pyhelpers.hpp"
#include "worker/sync.hpp"

namespace kestal::py::worker {

struct NativePoolConfig {
  Ref registry;
  Ref retry_filters;
  Ref executor;      // the started AsyncTaskExecutor
  Ref worker_steps;  // None when the build has none
  Ref permit_type;   // PyJobPermit
  // The executor's `_cancel_overrun`, when it has one.
  Ref cancel_overrun;
  // The coroutine attempts handed to the executor; the result sender the
  // executor reports through drops the answers this pool timed out.
  std::shared_ptr<scheduler::HandedAttempts> handed;
  std::size_t plain_permits = 1;
  std::size_t async_permits = 1;
  // Whether any registered task is a coroutine function: only then do the
  // async permits make room for claims.
  bool coroutine_tasks = true;
};

class NativePool final : public scheduler::TaskRunner {
 public:
  // Call with the interpreter lock held.
  static std::shared_ptr<NativePool> create(NativePoolConfig config);
  ~NativePool();

  // The dispatch loop: takes jobs until the channel is closed and empty, the
  // pool is stopped, or it is abandoned. Call without the interpreter lock.
  // `hooks.started` is told on the runner's thread as each attempt begins,
  // `hooks.room_made` whenever a runner comes free.
  void run(scheduler::WorkerChannel& jobs, std::shared_ptr<ResultChannel> results,
           const scheduler::RunHooks& hooks) override;
  // Free runners (and free async permits when coroutine tasks are
  // registered), less the job the dispatch loop holds while it waits for one;
  // while attempts are quick, one more per busy runner.
  std::optional<std::size_t> room() const override;
  // Jobs that arrive from now on, and those handed to a runner that has not
  // begun them, are not run: given back through `hooks.unstarted`, or else
  // reported as retryable failures.
  void stop() override;
  // Jobs running in-process cannot be interrupted from outside.
  void cancel(std::string_view) override {}
  // In-process jobs write no frames, so leases have nothing to stamp.
  void install_lease_map(std::shared_ptr<scheduler::LeaseRegistry>) override {}
  // Ends the run: permit waits refuse, runners finish their job and leave,
  // and no attempt is timed out any more.
  void abandon() override;
  // Waits up to `bound` for the runner threads; those stuck in a task past
  // its deadline are detached at once, those still running one when the
  // bound passes too. Call without the interpreter lock.
  void join(std::chrono::milliseconds bound) override;

  std::size_t async_available() const { return async_->available(); }

  // The runners as a heartbeat reports them.
  struct Health {
    std::size_t abandoned = 0;  // runner threads stuck in a task past its deadline
    std::size_t working = 0;    // runners serving (fewer than configured past the bound)
  };
  Health health() const;

  // What the pool shares with its threads (runners, watch); defined with them.
  struct Shared;

 private:
  explicit NativePool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void start_runners(std::shared_ptr<ResultChannel> results);
  // Whether the task's callable is a coroutine function (cached per name).
  bool is_async(const std::string& task_name);
  void submit_async(const Job& job, ResultChannel& results);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Semaphore> plain_;
  std::shared_ptr<Semaphore> async_;
  // Jobs taken out of the channel that wait for a permit (0 or 1).
  std::atomic<std::size_t> waiting_{0};
  // Plain jobs handed to the runners (at most plain_permits at once).
  std::shared_ptr<BoundedChannel<Job>> handoff_;
  // Kind per task name; dispatch thread only.
  std::unordered_map<std::string, bool> kinds_;
};

}  // namespace kestal::py::worker
