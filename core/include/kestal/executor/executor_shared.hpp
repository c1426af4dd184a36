// The state an attached executor's threads and its pool share: the
// connection's writer, the per-job maps (disabled middleware, step
// snapshots, leases, pending progress), the waiting step commits, the
// side channel of task-log lines and the slot counters.
//
// Locking: every map has its own mutex, held for one lookup, insertion,
// removal or swap; no path holds two of them. The writer mutex is held for
// exactly one frame and nothing else is held while a frame is written.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "kestal/executor/attach.hpp"
#include "kestal/protocol/executor_message.hpp"
#include "kestal/protocol/scheduler_message.hpp"
#include "kestal/scheduler/task_runner.hpp"

namespace kestal::executor {

// One task-log line waiting for the results thread.
struct TaskLogLine {
  std::string job_id;
  std::string task_name;
  std::string level;
  std::string message;
  std::optional<Bytes> extra;
};

// A commit waiting for its acknowledgement: one place, filled once or closed.
class StepWaiter {
 public:
  void deliver(protocol::SchedulerMessage::StepAck ack);
  void close();
  // The acknowledgement; none when the wait ran out (`timed_out` set) or the
  // waiter was closed first.
  std::optional<protocol::SchedulerMessage::StepAck> wait(std::chrono::milliseconds limit, bool& timed_out);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<protocol::SchedulerMessage::StepAck> ack_;
  bool closed_ = false;
};

class ExecutorShared final : public scheduler::AttachmentSide, public scheduler::AttachmentSteps {
 public:
  ExecutorShared(const AttachedSession& session, std::unique_ptr<WriteHalf> writer,
                 std::shared_ptr<scheduler::WorkerChannel> intake);

  const std::string& executor_id() const { return executor_id_; }
  std::uint32_t slots() const { return slots_; }
  std::uint32_t free_slots() const { return free_slots_.load(std::memory_order_acquire); }
  std::uint32_t in_flight() const { return in_flight_.load(std::memory_order_acquire); }
  bool draining() const { return draining_.load(std::memory_order_acquire); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  void set_ended() { ended_.store(true, std::memory_order_release); }
  bool results_finished() const { return results_finished_.load(std::memory_order_acquire); }
  void set_results_finished() { results_finished_.store(true, std::memory_order_release); }
  bool side_channel_offered() const { return side_offered_; }
  bool steps_offered() const { return steps_offered_; }
  std::uint64_t dropped_lines() const { return dropped_.load(std::memory_order_acquire); }
  ConnectionControl& control() { return *control_; }

  // ---- frames ------------------------------------------------------------
  // One frame under the writer lock; a failure is logged and reported false.
  bool send_frame(const protocol::ExecutorMessage& msg, protocol::ByteView payload = {});
  // Stamps the job's current lease into the message first.
  bool send_for_job(protocol::ExecutorMessage msg, protocol::ByteView payload = {});
  // A job's last frame: stamped, then the job's entries are forgotten before
  // it goes out, so that the scheduler's next frames for the same job (its
  // step snapshot, a new attempt) can never be erased by this attempt.
  bool send_final_for_job(protocol::ExecutorMessage msg, protocol::ByteView payload = {});
  bool send_heartbeat();

  // ---- jobs ----------------------------------------------------------------
  // A job frame from the scheduler: into the job channel, or declined with a
  // failure the scheduler can retry.
  void take_job(const protocol::SchedulerMessage::Job& frame, Bytes payload);
  void decline_job(const Job& job, std::string_view reason);
  // Drops the job's entries from the per-job maps.
  void forget_job(const std::string& job_id);
  // One result handed back: the in-flight count goes down.
  void job_done();
  // Stops taking jobs in; idempotent. Returns whether this call did it.
  bool drain();

  // ---- side channel and steps, as the reader and results threads see them --
  void store_snapshot(const std::string& job_id, Bytes snapshot);
  void route_step_ack(const protocol::SchedulerMessage::StepAck& ack);
  void close_step_waiters();
  bool flush_progress();
  std::optional<TaskLogLine> next_log_line();
  bool send_task_log_line(const TaskLogLine& line);
  // Whether progress was queued since the last flush (and clears the mark).
  bool take_wake() { return wake_pending_.exchange(false, std::memory_order_acq_rel); }
  scheduler::ResultChannel& results() { return *results_; }
  std::shared_ptr<scheduler::ResultChannel> results_ptr() { return results_; }

  // ---- what the pool reaches ----------------------------------------------
  std::vector<std::string> job_snapshot(std::string_view job_id) const override;
  void send_progress(std::string_view job_id, std::int32_t progress) override;
  void send_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                     std::string_view message, const std::optional<std::string>& extra) override;
  Result<std::vector<StoredStep>> step_replay(std::string_view job_id) override;
  protocol::SchedulerMessage::StepAck commit_step(const scheduler::StepCommit& commit,
                                                  std::optional<std::chrono::milliseconds> timeout) override;

 private:
  using WaiterKey = std::pair<std::string, std::int32_t>;
  void recompute_free_slots();
  std::optional<std::string> lease_of(const std::string& job_id) const;
  // Removes the registration only while it is still `waiter`'s, so a commit
  // that gives up never removes a newer commit's registration.
  void forget_step_waiter(const WaiterKey& key, const std::shared_ptr<StepWaiter>& waiter);

  const std::string executor_id_;
  const std::chrono::milliseconds step_ack_timeout_;
  const std::uint32_t slots_;
  const bool side_offered_;
  const bool steps_offered_;

  std::mutex writer_mutex_;  // guards writer_
  std::unique_ptr<WriteHalf> writer_;
  std::shared_ptr<ConnectionControl> control_;

  std::mutex intake_mutex_;  // guards intake_
  std::shared_ptr<scheduler::WorkerChannel> intake_;  // none once draining began

  mutable std::mutex middleware_mutex_;  // guards middleware_
  std::unordered_map<std::string, std::vector<std::string>> middleware_;
  mutable std::mutex snapshots_mutex_;  // guards snapshots_
  std::unordered_map<std::string, std::variant<std::vector<StoredStep>, std::string>> snapshots_;
  mutable std::mutex leases_mutex_;  // guards leases_
  std::unordered_map<std::string, std::string> leases_;
  std::mutex waiters_mutex_;  // guards waiters_
  std::map<WaiterKey, std::shared_ptr<StepWaiter>> waiters_;
  std::mutex progress_mutex_;  // guards progress_
  std::unordered_map<std::string, std::int32_t> progress_;

  // The results thread's inputs. It blocks on results_ in short slices and
  // sends pending progress and log lines between results, so a result never
  // waits behind a poll interval.
  std::shared_ptr<scheduler::ResultChannel> results_;
  BoundedChannel<TaskLogLine> side_;
  std::atomic<bool> wake_pending_{false};
  std::atomic<std::uint64_t> dropped_{0};

  std::atomic<std::uint32_t> free_slots_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> draining_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> results_finished_{false};
};

}  // namespace kestal::executor
