// The shared state of an attached executor: frames out, jobs in, per-job
// data, progress and task-log lines, and the relay of durable-step commits.
#include "kestal/executor/executor_shared.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/log.hpp"
#include "kestal/protocol/executor_frames.hpp"
#include "kestal/protocol/job_frame.hpp"
#include "kestal/protocol/step_snapshot.hpp"

namespace kestal::executor {

namespace {

constexpr const char* kTarget = "kestal_core::worker::executor";

bool has(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// 30000 -> "30s", 1500 -> "1.5s", 250 -> "250ms".
std::string wait_limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  // Padding to three digits keeps the place value: 1050 gives "050", trimmed to "05", hence
  // "1.05s" and not "1.5s". The remainder is not 0 here, so the trimming stops before the string
  // is empty.
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{}s", ms / 1000, fraction);
}

// Failures found on this side take the same form as the scheduler's answer, so the caller of
// commit_step handles one type. They are marked Retryable.
protocol::SchedulerMessage::StepAck refusal(const scheduler::StepCommit& c, std::string text) {
  protocol::SchedulerMessage::StepAck ack;
  ack.job_id = c.job_id;
  ack.seq = c.seq;
  ack.error = std::move(text);
  ack.failure = StepAckFailure::Retryable;
  return ack;
}

}  // namespace

void StepWaiter::deliver(protocol::SchedulerMessage::StepAck ack) {
  {
    std::lock_guard lock(mutex_);
    // An acknowledgement that comes after close is dropped.
    if (!closed_) ack_ = std::move(ack);
  }
  changed_.notify_all();
}

void StepWaiter::close() {
  {
    std::lock_guard lock(mutex_);
    // ack_ is left alone, so an acknowledgement delivered just before the close is still returned
    // by wait.
    closed_ = true;
  }
  changed_.notify_all();
}

// There are three outcomes: an acknowledgement; none with timed_out true, when the limit passed;
// none with timed_out false, when the waiter was closed. commit_step picks its error text from
// this.
std::optional<protocol::SchedulerMessage::StepAck> StepWaiter::wait(std::chrono::milliseconds limit,
                                                                   bool& timed_out) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an acknowledgement or close that came before this
  // call is not missed, and a spurious wake-up goes back to waiting.
  const bool settled = changed_.wait_for(lock, limit, [&] { return ack_.has_value() || closed_; });
  timed_out = !settled;
  return ack_;
}

// Channel sizes are raised to a usable minimum, but slots_ and free_slots_ keep the configured
// number: with 0 slots the results channel gets 2 while heartbeats advertise 0. The capabilities
// are looked up once, here.
ExecutorShared::ExecutorShared(const AttachedSession& session, std::unique_ptr<WriteHalf> writer,
                               std::shared_ptr<scheduler::WorkerChannel> intake)
    : executor_id_(session.config.executor_id),
      step_ack_timeout_(session.config.step_ack_timeout),
      slots_(session.config.slots),
      side_offered_(has(session.scheduler_capabilities, "side_channel")),
      steps_offered_(has(session.scheduler_capabilities, "steps")),
      writer_(std::move(writer)),
      control_(session.control),
      intake_(std::move(intake)),
      results_(std::make_shared<scheduler::ResultChannel>(2 * std::max<std::size_t>(session.config.slots, 1))),
      side_(std::max<std::size_t>(session.config.side_channel_capacity, 1)),
      free_slots_(session.config.slots) {}

// ---- frames ------------------------------------------------------------------

bool ExecutorShared::send_frame(const protocol::ExecutorMessage& msg, protocol::ByteView payload) {
  // Declared outside the locked block so that a failure is logged after the writer is free for
  // other threads.
  protocol::FrameResult<void> sent;
  {
    // The reader, results, heartbeat and committing threads can all send. Header and payload are
    // written under one lock so that two frames cannot mix on the stream.
    std::lock_guard lock(writer_mutex_);
    sent = protocol::write_executor_frame(writer_->writer(), msg, payload);
  }
  if (!sent)
    KESTAL_WARN(kTarget, "[kestal] executor {} failed to send a frame: {}", escaped(executor_id_),
                sent.error().message());
  return sent.has_value();
}

// Returns a copy, because forget_job on another thread may erase the entry as soon as the lock is
// released.
std::optional<std::string> ExecutorShared::lease_of(const std::string& job_id) const {
  std::lock_guard lock(leases_mutex_);
  auto it = leases_.find(job_id);
  if (it == leases_.end()) return std::nullopt;
  return it->second;
}

namespace {

void stamp_lease(protocol::ExecutorMessage& msg, std::optional<std::string> lease) {
  std::visit(
      [&](auto& m) {
        // Decided at compile time for each message type; types without a lease field pass through
        // unchanged.
        if constexpr (requires { m.lease; }) m.lease = std::move(lease);
      },
      msg.value);
}

}  // namespace

bool ExecutorShared::send_for_job(protocol::ExecutorMessage msg, protocol::ByteView payload) {
  if (const std::string* id = msg.job_id()) stamp_lease(msg, lease_of(*id));
  return send_frame(msg, payload);
}

bool ExecutorShared::send_final_for_job(protocol::ExecutorMessage msg, protocol::ByteView payload) {
  if (const std::string* id = msg.job_id()) {
    stamp_lease(msg, lease_of(*id));
    // The lease was read above, so the entry can go. Forgetting before the send matters: once the
    // final frame is out, the scheduler may send the same job id again, and a later erase could
    // remove the new job's lease.
    forget_job(*id);
  }
  return send_frame(msg, payload);
}

bool ExecutorShared::send_heartbeat() {
  return send_frame(protocol::ExecutorMessage{protocol::ExecutorMessage::Heartbeat{free_slots()}});
}

// ---- jobs --------------------------------------------------------------------

void ExecutorShared::recompute_free_slots() {
  // Once draining is seen, the 0 stored by drain is kept, so a job that finishes late does not
  // advertise a free slot.
  if (draining()) return;
  const std::uint32_t busy = in_flight_.load(std::memory_order_acquire);
  // in_flight_ also counts jobs still queued for the pool and can exceed the slots. With 4 slots
  // and 5 jobs this gives 0, where a plain unsigned subtraction would wrap round.
  free_slots_.store(slots_ > busy ? slots_ - busy : 0, std::memory_order_release);
}

void ExecutorShared::job_done() {
  std::uint32_t n = in_flight_.load(std::memory_order_acquire);
  // A plain decrement could wrap below 0. The exchange is tried only while n is above 0, and a
  // failed try reloads n with the current value.
  while (n > 0 && !in_flight_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
  recompute_free_slots();
}

void ExecutorShared::take_job(const protocol::SchedulerMessage::Job& frame, Bytes payload) {
  Job job = protocol::job_from_frame(frame, std::move(payload));
  // The middleware list and the lease are stored before the job is handed over, because the pool
  // may start it, and ask for them, at once.
  if (!frame.disabled_middleware.empty()) {
    std::lock_guard lock(middleware_mutex_);
    middleware_[job.id] = frame.disabled_middleware;
  }
  if (frame.lease) {
    std::lock_guard lock(leases_mutex_);
    leases_[job.id] = *frame.lease;
  }
  const char* declined = nullptr;
  {
    // Held across the null check and try_send, so drain cannot take and close the channel between
    // the two.
    std::lock_guard lock(intake_mutex_);
    if (!intake_) {
      declined = "the executor is draining";
    } else {
      // Counted before the hand-over: if the pool finished the job first, job_done would find 0
      // and subtract nothing, and this increment would then leave the count one too high for good.
      in_flight_.fetch_add(1, std::memory_order_acq_rel);
      recompute_free_slots();
      // Never waits: a reader blocked on the pool could not see cancels,
      // step acknowledgements or the end of the connection.
      const SendStatus sent = intake_->try_send(job);
      if (sent != SendStatus::Sent) declined = sent == SendStatus::Closed ? "the executor pool has stopped"
                                                                          : "the executor pool is saturated";
    }
  }
  if (!declined) return;
  // When draining, the job was never counted, so only the other two refusals take it off again.
  if (std::string_view(declined) != "the executor is draining") job_done();
  decline_job(job, declined);
}

// Reports the job as a retryable failure marked as declined, with its retry count unchanged and a
// run time of 0. Going through send_final_for_job also removes the lease and middleware stored by
// take_job.
void ExecutorShared::decline_job(const Job& job, std::string_view reason) {
  KESTAL_WARN(kTarget, "[kestal] executor {} declining job {}: {}", escaped(executor_id_), escaped(job.id),
              reason);
  protocol::ExecutorMessage::Failure f;
  f.job_id = job.id;
  f.error = fmt::format("executor did not run '{}': {}", job.task_name, reason);
  f.retry_count = job.retry_count;
  f.max_retries = job.max_retries;
  f.task_name = job.task_name;
  f.wall_time_ns = 0;
  f.should_retry = true;
  f.timed_out = false;
  f.declined = true;
  send_final_for_job(protocol::ExecutorMessage{std::move(f)});
}

// The three locks are taken one after another and never nested, so no lock order arises. Erasing
// an id that is not stored does nothing.
void ExecutorShared::forget_job(const std::string& job_id) {
  {
    std::lock_guard lock(middleware_mutex_);
    middleware_.erase(job_id);
  }
  {
    std::lock_guard lock(snapshots_mutex_);
    snapshots_.erase(job_id);
  }
  std::lock_guard lock(leases_mutex_);
  leases_.erase(job_id);
}

// Only the first caller does the work. A later or concurrent one gets false at once, possibly
// before the first has finished.
bool ExecutorShared::drain() {
  if (draining_.exchange(true, std::memory_order_acq_rel)) return false;
  free_slots_.store(0, std::memory_order_release);
  std::shared_ptr<scheduler::WorkerChannel> intake;
  {
    std::lock_guard lock(intake_mutex_);
    // Leaves intake_ null, which take_job reads as draining. The channel itself is closed after
    // the lock is released.
    intake.swap(intake_);
  }
  // The pool still receives the jobs already queued, then sees the end.
  if (intake) intake->close();
  // Set before the heartbeat, so that callers of wait are released even if the socket write is
  // slow.
  set_ended();
  // The heartbeat thread stops once draining is set, so the scheduler learns of the 0 free slots
  // from this frame.
  send_heartbeat();
  KESTAL_INFO(kTarget, "[kestal] executor {} draining; no further jobs will be accepted", escaped(executor_id_));
  return true;
}

// ---- side channel and steps -----------------------------------------------------

void ExecutorShared::store_snapshot(const std::string& job_id, Bytes snapshot) {
  const std::string_view text(reinterpret_cast<const char*>(snapshot.data()), snapshot.size());
  auto steps = protocol::decode_step_snapshot(job_id, text);
  std::variant<std::vector<StoredStep>, std::string> entry;
  if (steps) {
    entry = std::move(*steps);
  } else {
    KESTAL_WARN(kTarget, "[kestal] executor {} {}", escaped(executor_id_), steps.error().message());
    // The error is kept instead of being dropped, so step_replay fails for this job. With no
    // entry, the task would get an empty list, as if no step had been committed.
    entry = steps.error().message();
  }
  std::lock_guard lock(snapshots_mutex_);
  snapshots_[job_id] = std::move(entry);
}

void ExecutorShared::route_step_ack(const protocol::SchedulerMessage::StepAck& ack) {
  std::shared_ptr<StepWaiter> waiter;
  {
    std::lock_guard lock(waiters_mutex_);
    auto it = waiters_.find(WaiterKey{ack.job_id, ack.seq});
    if (it != waiters_.end()) {
      // Removed with the first acknowledgement, so a repeated one for the same step finds nothing
      // and is only logged. Delivery happens after the map's lock is released.
      waiter = std::move(it->second);
      waiters_.erase(it);
    }
  }
  if (!waiter) {
    KESTAL_DEBUG(kTarget, "[kestal] executor {} received a step ack for job {} step {} that nothing was waiting on",
                 escaped(executor_id_), escaped(ack.job_id), ack.seq);
    return;
  }
  waiter->deliver(ack);
}

void ExecutorShared::close_step_waiters() {
  std::map<WaiterKey, std::shared_ptr<StepWaiter>> all;
  {
    std::lock_guard lock(waiters_mutex_);
    // The map is emptied under the lock and the waiters are closed outside it, so waiters_mutex_
    // and a waiter's own mutex are not held together here.
    all.swap(waiters_);
  }
  for (auto& [key, waiter] : all) waiter->close();
}

void ExecutorShared::forget_step_waiter(const WaiterKey& key, const std::shared_ptr<StepWaiter>& waiter) {
  std::lock_guard lock(waiters_mutex_);
  auto it = waiters_.find(key);
  // A newer commit of the same step may have put its own waiter under this key. Comparing the
  // pointers keeps this call from removing it.
  if (it != waiters_.end() && it->second == waiter) waiters_.erase(it);
}

bool ExecutorShared::flush_progress() {
  std::unordered_map<std::string, std::int32_t> pending;
  {
    std::lock_guard lock(progress_mutex_);
    // Taking the whole map lets send_progress go on while the socket is slow. If a send fails, the
    // rest of the batch is lost, and results_loop treats that as the end.
    pending.swap(progress_);
  }
  for (auto& [job_id, value] : pending) {
    if (!send_for_job(protocol::ExecutorMessage{protocol::ExecutorMessage::Progress{job_id, value, std::nullopt}}))
      return false;
  }
  return true;
}

std::optional<TaskLogLine> ExecutorShared::next_log_line() { return side_.try_recv(); }

bool ExecutorShared::send_task_log_line(const TaskLogLine& line) {
  auto [msg, payload] = protocol::build_task_log_frame(line.job_id, line.task_name, line.level, line.message, line.extra);
  return send_for_job(std::move(msg), payload);
}

// ---- what the pool reaches ----------------------------------------------------

std::vector<std::string> ExecutorShared::job_snapshot(std::string_view job_id) const {
  // Returns the names that take_job stored from disabled_middleware, not the step snapshots. The
  // list is empty when the frame named none or the job has been forgotten.
  std::lock_guard lock(middleware_mutex_);
  auto it = middleware_.find(std::string(job_id));
  return it == middleware_.end() ? std::vector<std::string>{} : it->second;
}

// Only records the value; the results thread sends it later. If a task reports 10, 20 and 30
// before the next flush, only 30 goes out. Without the side channel capability the call does
// nothing.
void ExecutorShared::send_progress(std::string_view job_id, std::int32_t progress) {
  if (!side_offered_) return;
  {
    std::lock_guard lock(progress_mutex_);
    progress_[std::string(job_id)] = progress;  // a newer value replaces an unsent one
  }
  // Raised after the value is stored, so whoever sees the flag also finds the value.
  wake_pending_.store(true, std::memory_order_release);
}

void ExecutorShared::send_task_log(std::string_view job_id, std::string_view task_name, std::string_view level,
                                   std::string_view message, const std::optional<std::string>& extra) {
  if (!side_offered_) return;
  TaskLogLine line{std::string(job_id), std::string(task_name), std::string(level), std::string(message),
                   extra ? std::optional<Bytes>(Bytes(extra->begin(), extra->end())) : std::nullopt};
  // Repeats because another producer may take the room just made. If the results thread emptied
  // the channel in the meantime, try_recv returns nothing and no drop is counted.
  for (;;) {
    const SendStatus sent = side_.try_send(line);
    if (sent != SendStatus::Full) return;  // sent, or closed and dropped
    // Full: the oldest line makes room, and is counted.
    if (side_.try_recv()) dropped_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// No entry gives an empty list, a snapshot that failed to decode gives its stored message as an
// error, and otherwise the steps are copied out under the lock.
Result<std::vector<StoredStep>> ExecutorShared::step_replay(std::string_view job_id) {
  std::lock_guard lock(snapshots_mutex_);
  auto it = snapshots_.find(std::string(job_id));
  if (it == snapshots_.end()) return std::vector<StoredStep>{};
  if (const auto* error = std::get_if<std::string>(&it->second)) return std::unexpected(CoreError::other(*error));
  return std::get<std::vector<StoredStep>>(it->second);
}

// Sends the commit and blocks until the reader routes the matching acknowledgement, the waiter is
// closed or the limit passes. It must not run on the reader thread, which would then wait for a
// frame that only it can read.
protocol::SchedulerMessage::StepAck ExecutorShared::commit_step(const scheduler::StepCommit& commit,
                                                                std::optional<std::chrono::milliseconds> timeout) {
  // The caller can shorten the configured limit but not extend it: with 30000ms configured, 5000
  // gives 5000, 60000 gives 30000, and none, 0 or a negative value gives 30000.
  const auto limit =
      timeout && timeout->count() > 0 ? std::min(*timeout, step_ack_timeout_) : step_ack_timeout_;
  if (!steps_offered_) {
    return refusal(commit, fmt::format("step '{}' of job {} cannot be committed: the scheduler this executor is "
                                       "attached to offers no step store",
                                       commit.step_key, commit.job_id));
  }
  const WaiterKey key{commit.job_id, commit.seq};
  // Registered before the frame is sent, because the acknowledgement can arrive before
  // send_for_job returns and would otherwise find no waiter.
  auto waiter = std::make_shared<StepWaiter>();
  {
    std::lock_guard lock(waiters_mutex_);
    auto& slot = waiters_[key];
    if (slot) slot->close();  // an earlier commit of the same step gives way
    slot = waiter;
  }
  protocol::ExecutorMessage::StepCommit frame;
  frame.job_id = commit.job_id;
  frame.seq = commit.seq;
  frame.step_key = commit.step_key;
  frame.kind = step_kind_from_stored(commit.kind);
  frame.wake_at = commit.wake_at;
  frame.payload_len = commit.result.size();
  if (!send_for_job(protocol::ExecutorMessage{std::move(frame)}, commit.result)) {
    forget_step_waiter(key, waiter);
    return refusal(commit, fmt::format("step '{}' of job {} could not be sent to the scheduler", commit.step_key,
                                       commit.job_id));
  }
  bool timed_out = false;
  auto ack = waiter->wait(limit, timed_out);
  // After an acknowledgement the entry is already gone. After a time-out this removes it, and a
  // late acknowledgement is then only logged.
  forget_step_waiter(key, waiter);
  if (ack) return std::move(*ack);
  if (timed_out) {
    return refusal(commit, fmt::format("the scheduler did not acknowledge step '{}' of job {} within {}",
                                       commit.step_key, commit.job_id, wait_limit_text(limit)));
  }
  return refusal(commit, fmt::format("the connection to the scheduler ended before step '{}' of job {} was "
                                     "acknowledged",
                                     commit.step_key, commit.job_id));
}

}  // namespace kestal::executor
