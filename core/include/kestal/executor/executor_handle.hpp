// A running attachment: four threads that take jobs from the scheduler's
// connection into the executor pool and send results, progress, task-log
// lines and heartbeats back.
//
//   auto handle = ExecutorHandle::start(std::move(session), pool);
//   while (!(*handle)->wait(200ms)) { /* let the caller handle signals */ }
//   (*handle)->shutdown();
//
// Threads: "kestal-executor-runtime" runs the pool; "kestal-executor-results"
// writes result, progress and log frames; "kestal-executor-heartbeat" writes a
// heartbeat every interval; "kestal-executor-reader" reads every frame the
// scheduler sends. shutdown() joins every one of them within a bound.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestal/executor/attach.hpp"
#include "kestal/executor/executor_shared.hpp"
#include "kestal/model/error.hpp"
#include "kestal/scheduler/task_runner.hpp"

namespace kestal::executor {

class ExecutorHandle {
 public:
  // Fails only when a thread cannot be started (CoreError::Worker); the
  // threads already started are stopped and joined first. `install` is called with the shared state
  // before any thread starts, so that a pool can be given its side and step
  // channels before the first job can arrive.
  using Install = std::function<void(const std::shared_ptr<ExecutorShared>&)>;
  static Result<std::unique_ptr<ExecutorHandle>> start(
      AttachedSession session, std::shared_ptr<scheduler::TaskRunner> pool, const Install& install = {});
  ExecutorHandle(const ExecutorHandle&) = delete;
  ExecutorHandle& operator=(const ExecutorHandle&) = delete;
  // Shuts down when that has not happened yet.
  ~ExecutorHandle();

  // True once the session has ended (drained here or by the scheduler);
  // false when `timeout` ran out first.
  bool wait(std::chrono::milliseconds timeout) const;
  // No further jobs are taken in; jobs in flight finish. Idempotent.
  void drain();
  // Drains, stops the pool, waits up to the shutdown budget for the jobs in
  // flight, disconnects, and joins every thread (each within a bound, so a
  // stuck pool cannot hang the caller). Idempotent.
  void shutdown();

  const std::shared_ptr<ExecutorShared>& shared() const { return shared_; }
  const std::string& scheduler_id() const { return scheduler_id_; }
  const std::string& peer_label() const { return peer_label_; }
  const std::vector<std::string>& scheduler_capabilities() const { return capabilities_; }

 private:
  // A thread with a flag set when its body returns, so that joining it can
  // be bounded.
  struct Worker {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);
  };

  ExecutorHandle() = default;
  // Bodies capture shared state only, never the handle: a thread that
  // outlives its bounded join must not reach a destroyed handle.
  static void launch(Worker& w, std::function<void()> body);
  void join_all(std::chrono::milliseconds bound);

  std::shared_ptr<ExecutorShared> shared_;
  std::shared_ptr<scheduler::TaskRunner> pool_;
  std::shared_ptr<scheduler::WorkerChannel> jobs_;
  std::chrono::milliseconds shutdown_budget_{30'000};
  std::string scheduler_id_;
  std::string peer_label_;
  std::vector<std::string> capabilities_;
  std::shared_ptr<std::atomic<bool>> stop_results_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex shutdown_mutex_;  // one shutdown at a time; guards shut_down_
  bool shut_down_ = false;
  Worker runtime_, results_, heartbeat_, reader_;
};

}  // namespace kestal::executor
