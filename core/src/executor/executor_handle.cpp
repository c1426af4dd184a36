// The four threads of a running attachment, and its drain and shutdown.
#include "kestal/executor/executor_handle.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "kestal/common/log.hpp"
#include "kestal/common/thread_name.hpp"
#include "kestal/protocol/executor_frames.hpp"

namespace kestal::executor {

namespace {

using namespace std::chrono_literals;
using protocol::SchedulerMessage;

constexpr const char* kTarget = "kestal_core::worker::executor";
// Every blocking wait is sliced so that flags are noticed promptly.
constexpr auto kSlice = 20ms;
// How long shutdown waits for each thread once the connection is down and
// the pool was told to stop; a thread still running then is left behind.
constexpr auto kJoinBound = 5s;

// The lease is not filled in here; send_final_for_job stamps it just before the frame goes out.
// payload is written only for a Success that carries a result, so the caller must pass an empty
// buffer for the other cases.
protocol::ExecutorMessage frame_of(const scheduler::JobResult& r, Bytes& payload) {
  using protocol::ExecutorMessage;
  return std::visit(
      [&](const auto& v) -> ExecutorMessage {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, scheduler::result::Success>) {
          ExecutorMessage::Success m{v.job_id, std::nullopt, v.task_name, v.wall_time_ns, std::nullopt};
          if (v.result) {
            // result_len is set only when a result exists, which keeps "no result" (no length)
            // apart from an empty result (length 0).
            payload = *v.result;
            m.result_len = payload.size();
          }
          return ExecutorMessage{std::move(m)};
        } else if constexpr (std::is_same_v<T, scheduler::result::Failure>) {
          return ExecutorMessage{ExecutorMessage::Failure{v.job_id, v.error, v.retry_count, v.max_retries,
                                                          v.task_name, v.wall_time_ns, v.should_retry, v.timed_out,
                                                          std::nullopt}};
        } else if constexpr (std::is_same_v<T, scheduler::result::Cancelled>) {
          return ExecutorMessage{ExecutorMessage::Cancelled{v.job_id, v.task_name, v.wall_time_ns, std::nullopt}};
        } else {
          return ExecutorMessage{
              ExecutorMessage::Slept{v.job_id, v.task_name, v.wake_at, v.wall_time_ns, std::nullopt}};
        }
      },
      r);
}

// Progress and every waiting log line, oldest first; false when a send failed.
bool flush_side(ExecutorShared& s) {
  if (!s.flush_progress()) return false;
  while (auto line = s.next_log_line()) {
    if (!s.send_task_log_line(*line)) return false;
  }
  return true;
}

// Leaving the loop, whether through stop, a closed and emptied channel or a failed send, leads to
// the final flush and the finished flag that shutdown polls.
void results_loop(const std::shared_ptr<ExecutorShared>& s, const std::shared_ptr<std::atomic<bool>>& stop) {
  auto& results = s->results();
  while (!stop->load(std::memory_order_acquire)) {
    auto r = results.recv_for(kSlice);
    if (!r) {
      // Closed alone is not enough, because results queued before the close must still be sent;
      // only closed and empty ends the loop.
      if (results.is_closed() && results.size() == 0) break;  // the pool's routine has ended
      // Progress is flushed on an idle pass only after a wake. Log lines raise no wake, so the
      // loop below polls them on each idle pass.
      if (s->take_wake() && !s->flush_progress()) break;
      bool ok = true;
      while (auto line = s->next_log_line()) {
        // The assignment inside the condition is intended: break leaves only the inner loop, and
        // ok carries the failure to the outer one.
        if (!(ok = s->send_task_log_line(*line))) break;
      }
      if (!ok) break;
      continue;
    }
    // A job's progress and log lines go out before its final frame.
    if (!flush_side(*s)) break;
    Bytes payload;
    auto frame = frame_of(*r, payload);
    // This call also erases the job's lease, so progress or log lines flushed after it would go
    // out without one.
    const bool sent = s->send_final_for_job(std::move(frame), payload);
    // The job counts as done even when the send failed, so in_flight covers only jobs whose result
    // never got this far.
    s->job_done();
    if (!sent) break;
  }
  (void)flush_side(*s);
  if (const auto dropped = s->dropped_lines(); dropped != 0) {
    KESTAL_WARN(kTarget,
                "[kestal] executor {} dropped {} task log line(s) that were produced faster than they could be sent",
                escaped(s->executor_id()), dropped);
  }
  // This must stay last: shutdown stops waiting once the flag is set and then takes the socket
  // down, which would cut off frames still being flushed.
  s->set_results_finished();
}

// Sends the free-slot count once per interval until draining starts or a send fails. The interval
// is slept in slices, so with 5000ms a drain is still noticed after about 20ms.
void heartbeat_loop(const std::shared_ptr<ExecutorShared>& s, std::chrono::milliseconds interval) {
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + interval;
    while (std::chrono::steady_clock::now() < deadline) {
      if (s->draining()) return;
      // The deadline may pass between the loop test and this line; the remaining time is then
      // negative and sleep_for returns at once.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kSlice, deadline - std::chrono::steady_clock::now()));
    }
    if (s->draining()) return;
    // A failed send ends only this thread. Draining and marking the attachment as ended are left
    // to the reader.
    if (!s->send_heartbeat()) return;
  }
}

// Handles scheduler frames until the read fails or a shutdown is requested, then runs the same
// teardown for both. Nothing here may block on a step: commit_step makes its caller wait until
// this loop routes the acknowledgement.
void reader_loop(const std::shared_ptr<ExecutorShared>& s, const std::shared_ptr<scheduler::TaskRunner>& pool,
                 const std::unique_ptr<ReadHalf>& read) {
  std::unordered_set<std::string> unknown_types;
  for (;;) {
    auto frame = protocol::read_scheduler_frame(read->reader());
    if (!frame) {
      if (frame.error().kind() == protocol::FrameError::Kind::PeerClosed) {
        KESTAL_INFO(kTarget, "[kestal] scheduler closed the connection to executor {}", escaped(s->executor_id()));
      } else if (!s->draining()) {
        KESTAL_WARN(kTarget, "[kestal] executor {} read error: {}", escaped(s->executor_id()),
                    frame.error().message());
      }
      break;
    }
    if (auto* unknown = std::get_if<protocol::SchedulerFrame::Unrecognised>(&frame->value)) {
      // insert reports whether the type is new, so a frame type that keeps arriving is logged once
      // per connection.
      if (unknown_types.insert(unknown->type).second) {
        KESTAL_WARN(kTarget,
                    "[kestal] scheduler sent a '{}' frame executor {} does not know; ignoring it (upgrade the "
                    "executor to use it)",
                    escaped(unknown->type), escaped(s->executor_id()));
      }
      continue;
    }
    auto& [message, payload] = std::get<protocol::SchedulerMessageFrame>(frame->value);
    bool leave = false;
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, SchedulerMessage::HelloAck>) {
            KESTAL_WARN(kTarget, "[kestal] executor {} received a handshake frame mid-stream",
                        escaped(s->executor_id()));
          } else if constexpr (std::is_same_v<T, SchedulerMessage::Job>) {
            s->take_job(m, std::move(payload));
          } else if constexpr (std::is_same_v<T, SchedulerMessage::JobSteps>) {
            // Steps are filed by job id and the job need not be known yet. They must be stored
            // before the task asks, because step_replay returns an empty list when nothing is
            // there.
            s->store_snapshot(m.job_id, std::move(payload));
          } else if constexpr (std::is_same_v<T, SchedulerMessage::StepAck>) {
            s->route_step_ack(m);
          } else if constexpr (std::is_same_v<T, SchedulerMessage::Cancel>) {
            pool->cancel(m.job_id);
          } else {
            // This is the catch-all branch: a message type added to the variant would count as a
            // shutdown request until it gets a branch of its own.
            KESTAL_INFO(kTarget, "[kestal] scheduler asked executor {} to shut down", escaped(s->executor_id()));
            leave = true;
          }
        },
        message.value);
    if (leave) break;
  }
  // No acknowledgement can arrive once this loop has ended, so blocked commit_step calls are
  // released now instead of running into their time-out.
  s->close_step_waiters();
  s->drain();
  pool->stop();
  // drain returns early if another thread began it, perhaps before that thread set the ended flag,
  // so the flag is set here too.
  s->set_ended();
}

}  // namespace

// The thread captures the done and panicked pointers and the name, not the Worker, so it can still
// store its flags after join_all has detached it and the handle is gone.
void ExecutorHandle::launch(Worker& w, std::function<void()> body) {
  w.thread = std::thread([body = std::move(body), done = w.done, panicked = w.panicked, name = w.name] {
    name_this_thread(name);
    try {
      // An exception that escapes a std::thread function terminates the process. It is turned into
      // a flag here, which join_all logs.
      body();
    } catch (...) {
      panicked->store(true, std::memory_order_release);
    }
    done->store(true, std::memory_order_release);
  });
}

// Jobs travel from the reader through jobs_ to the pool, and results come back through the results
// channel to the results thread, which writes them to the socket. The handle exists before the
// first thread, so a failure part way can be undone by shutdown.
Result<std::unique_ptr<ExecutorHandle>> ExecutorHandle::start(
    AttachedSession session, std::shared_ptr<scheduler::TaskRunner> pool, const Install& install) {
  std::unique_ptr<ExecutorHandle> h(new ExecutorHandle());
  // At least one slot is assumed for sizing: 4 slots give the channel a size of 8, and 0 slots
  // still give it 2.
  const std::size_t n = std::max<std::uint32_t>(session.config.slots, 1);
  h->jobs_ = std::make_shared<scheduler::WorkerChannel>(2 * n);
  h->pool_ = std::move(pool);
  h->shutdown_budget_ = session.config.shutdown_budget;
  h->scheduler_id_ = session.scheduler_id;
  h->peer_label_ = session.peer_label;
  h->capabilities_ = session.scheduler_capabilities;
  // The constructor reads config, capabilities and control through the session reference and takes
  // the writer only from the second argument, so moving write out in the same call loses nothing.
  h->shared_ = std::make_shared<ExecutorShared>(session, std::move(session.write), h->jobs_);
  // This runs before any thread starts, so whatever the callback sets up is in place before the
  // first job frame is read.
  if (install) install(h->shared_);
  h->runtime_.name = "kestal-executor-runtime";
  h->results_.name = "kestal-executor-results";
  h->heartbeat_.name = "kestal-executor-heartbeat";
  h->reader_.name = "kestal-executor-reader";
  const auto interval = session.config.heartbeat_interval;
  // launch takes a std::function, which needs a copyable callable. The shared_ptr around the
  // move-only unique_ptr makes the reader's lambda copyable.
  auto read = std::make_shared<std::unique_ptr<ReadHalf>>(std::move(session.read));
  try {
    launch(h->runtime_, [pool = h->pool_, jobs = h->jobs_, results = h->shared_->results_ptr()] {
      pool->run(*jobs, results, scheduler::RunHooks{});
      // The pool's routine has returned: nothing more will be produced.
      results->close();
    });
    launch(h->results_, [s = h->shared_, stop = h->stop_results_] { results_loop(s, stop); });
    launch(h->heartbeat_, [s = h->shared_, interval] { heartbeat_loop(s, interval); });
    launch(h->reader_, [s = h->shared_, pool = h->pool_, read] { reader_loop(s, pool, *read); });
  } catch (const std::system_error& e) {
    const std::string why = e.what();
    // Ends the threads that did start; join_all skips the others because they are not joinable.
    h->shutdown();
    return std::unexpected(CoreError::worker(fmt::format("failed to start an executor thread: {}", why)));
  }
  return h;
}

ExecutorHandle::~ExecutorHandle() { shutdown(); }

// True means that the attachment has ended or begun to drain, not that its jobs are finished. A
// time-out of 0 checks the flag once.
bool ExecutorHandle::wait(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (shared_->ended()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kSlice, deadline - now));
  }
}

void ExecutorHandle::drain() { shared_->drain(); }

// The bound starts afresh for each thread, so four stuck threads with a bound of 5s can take about
// 20s.
void ExecutorHandle::join_all(std::chrono::milliseconds bound) {
  for (Worker* w : {&runtime_, &results_, &heartbeat_, &reader_}) {
    if (!w->thread.joinable()) continue;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!w->done->load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(kSlice);
    if (!w->done->load(std::memory_order_acquire)) {
      KESTAL_ERROR(kTarget, "[kestal] executor thread {} of {} did not end within {}ms; leaving it behind", w->name,
                   escaped(shared_->executor_id()), bound.count());
      // Destroying a joinable std::thread terminates the process, so a stuck one has to be
      // detached. Its body holds shared pointers to the state it uses.
      w->thread.detach();
      continue;
    }
    w->thread.join();
    if (w->panicked->load(std::memory_order_acquire))
      KESTAL_ERROR(kTarget, "[kestal] an executor thread panicked during shutdown of {}",
                   escaped(shared_->executor_id()));
  }
}

// Can be called repeatedly, and the destructor does so. A second caller waits on the mutex until
// the first has finished, then returns. shared_ is null only when start ended before building it.
void ExecutorHandle::shutdown() {
  std::lock_guard lock(shutdown_mutex_);
  if (shut_down_ || !shared_) return;
  shut_down_ = true;
  shared_->drain();
  if (pool_) pool_->stop();
  const auto budget_end = std::chrono::steady_clock::now() + shutdown_budget_;
  // Waits for the results thread's flag rather than for in_flight to reach 0, because the last log
  // lines are flushed after the last job is counted as done.
  while (!shared_->results_finished() && std::chrono::steady_clock::now() < budget_end)
    std::this_thread::sleep_for(kSlice);
  if (const auto left = shared_->in_flight(); left != 0) {
    KESTAL_WARN(kTarget,
                "[kestal] executor {} did not drain {} job(s) within the shutdown budget; disconnecting \u2014 they "
                "will be reaped",
                escaped(shared_->executor_id()), left);
  }
  // This must come before join_all: the reader has no stop flag and may be blocked in a read,
  // which ends only when the socket is shut down.
  shared_->control().shutdown_both();
  // Whatever is still running is told to end, so that every thread can be
  // joined and nothing acts for this attachment after shutdown returns.
  stop_results_->store(true, std::memory_order_release);
  if (pool_) pool_->abandon();
  join_all(kJoinBound);
  if (pool_) pool_->join(kJoinBound);
  KESTAL_INFO(kTarget, "[kestal] executor {} detached", escaped(shared_->executor_id()));
}

}  // namespace kestal::executor
