// The pool's main routine: starts and handshakes the children, dispatches
// each job to the least loaded live child, restarts dead children with a
// growing pause, and shuts the children down at the end.
#include "kestal/prefork/prefork_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "kestal/common/log.hpp"
#include "kestal/prefork/restart_backoff.hpp"
#include "kestal/protocol/handshake.hpp"
#include "kestal/protocol/job_frame.hpp"
#include "kestal/protocol/step_snapshot.hpp"
#include "tables.hpp"

namespace kestal::prefork {

namespace {

using protocol::SchedulerMessage;
namespace result = scheduler::result;

constexpr auto kTick = std::chrono::milliseconds(100);
// A job that finds no live child waits at most this long for a restart
// before it is reported for a retry.
constexpr auto kRestartWait = std::chrono::milliseconds(2000);

// A child that passed its handshake, not yet installed in its cell.
struct Started {
  ChildProcess proc;
  std::unique_ptr<ChildWriter> writer;
  std::unique_ptr<ChildInput> input;
  protocol::PeerCapabilities caps;
};

struct ReaderThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::string python_program(const PreforkOptions& o) {
  if (o.python) return *o.python;
  const char* env = std::getenv("KESTAL_PYTHON");
  return env ? std::string(env) : std::string("python");
}

std::chrono::milliseconds handshake_limit(const PreforkOptions& o) {
  if (o.handshake_timeout) return *o.handshake_timeout;
  if (const char* env = std::getenv("KESTAL_PREFORK_HANDSHAKE_TIMEOUT_MS")) {
    char* end = nullptr;
    const long long ms = std::strtoll(env, &end, 10);
    if (end != env && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(30000);
}

// Errors of starting a child (CoreError::Other unless they pass on the
// protocol's own error) are logged through their message().
Result<ChildProcess> launch(const PreforkPool::State& st) {
  auto proc = ChildProcess::spawn(st.python, {"-m", "kestal.prefork", st.options.app_path}, st.options.claim_owner);
  if (!proc) return std::unexpected(CoreError::other("failed to spawn child: " + proc.error().text()));
  return proc;
}

// Reads the child's hello within the time limit, answers it, then checks the
// protocol version. On any failure the child is killed and reaped.
Result<Started> handshake(ChildProcess proc, const PreforkPool::State& st) {
  auto writer = std::make_unique<ChildWriter>(proc.release_stdin());
  auto input = std::make_unique<ChildInput>(proc.release_stdout());
  const auto deadline = std::chrono::steady_clock::now() + *st.options.handshake_timeout;
  input->source.set_deadline(deadline);
  // A child slow to start (a loaded machine, a slow import) holds a pool that
  // stops meanwhile no longer than a moment.
  input->source.set_abort(&st.stopping);
  writer->sink.set_abort(&st.stopping);
  auto fail = [&](CoreError error) -> Result<Started> {
    writer.reset();
    input.reset();
    proc.kill_and_reap();
    return std::unexpected(std::move(error));
  };
  auto first = protocol::read_executor_frame(input->reader);
  if (!first) {
    if (st.stopping.load(std::memory_order_acquire))
      return fail(CoreError::other("the pool stopped before the child said hello"));
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(CoreError::other(
          fmt::format("child did not say hello within {}ms", st.options.handshake_timeout->count())));
    return fail(CoreError::other("child handshake failed: " + first.error().message()));
  }
  auto hello = protocol::expect_child_hello(first->message);
  if (!hello) return fail(std::move(hello).error());
  writer->sink.set_deadline(deadline);
  if (auto w = protocol::write_scheduler_frame(
          writer->writer, SchedulerMessage{protocol::prefork_hello_ack(st.options.relay_steps)}, {});
      !w)
    return fail(CoreError::other("failed to acknowledge child handshake: " + w.error().message()));
  if (auto v = protocol::check_child_protocol(**hello); !v) return fail(std::move(v).error());
  input->source.set_deadline(std::nullopt);
  writer->sink.set_deadline(std::nullopt);
  return Started{std::move(proc), std::move(writer), std::move(input), protocol::capabilities_of((*hello)->capabilities)};
}

result::Failure undelivered(const Job& job, std::string error) {
  return result::Failure{job.id, job.task_name, std::move(error), job.retry_count, job.max_retries, 0, true, false};
}

// One run of the pool: the tables, the threads and the restart bookkeeping.
class Runner {
 public:
  Runner(std::shared_ptr<PreforkPool::State> state, std::shared_ptr<scheduler::ResultChannel> results)
      : state_(std::move(state)),
        n_(std::max<std::size_t>(1, state_->options.children)),
        tables_(std::make_shared<RunTables>(n_, std::move(results))),
        backoff_(n_),
        known_dead_(n_, true) {}

  // Starts every child; the number that passed their handshake.
  std::size_t start_children();
  // The cancel router and the watchdog; false when one could not start.
  bool start_threads();
  void restart_dead(bool log_deaths);
  void dispatch(Job job);
  void shutdown();
  void fail(const Job& job, std::string error) { (void)send_result(*tables_->results, undelivered(job, std::move(error))); }

 private:
  bool install(std::size_t i, Started started);
  bool spawn_child(std::size_t i);
  bool alive(std::size_t i);
  // With no live child: restarts the dead ones, waiting for their pause when
  // it ends soon; whether a child is live now.
  bool await_restart();
  // The snapshot to send ahead of the job, or the reason it cannot be sent
  // (the step store's own error when it could not be read).
  Result<std::optional<std::string>> step_snapshot(const Job& job, const ChildCell& cell);

  std::shared_ptr<PreforkPool::State> state_;
  std::size_t n_;
  std::shared_ptr<RunTables> tables_;
  std::vector<RestartBackoff> backoff_;
  std::vector<bool> known_dead_;
  std::vector<ReaderThread> readers_;
  std::shared_ptr<BoundedChannel<std::string>> cancels_;
  std::thread router_;
  std::thread watchdog_;
};

bool Runner::install(std::size_t i, Started started) {
  ChildCell& cell = *tables_->cells[i];
  std::vector<SlotRecord> left;
  const std::uint64_t gen = cell.slots.begin_generation(left);
  for (const auto& rec : left) {
    KESTAL_ERROR(kTarget, "[kestal] prefork child {} was lost while running job {}", i, rec.job_id);
    (void)send_result(*tables_->results,
                      lost_attempt(rec, fmt::format("the prefork child running job {} exited before answering",
                                                    rec.job_id)));
  }
  cell.steps.store(started.caps.steps);
  cell.lease.store(started.caps.lease);
  // A child that takes no more of its input holds a write to it (a job, a
  // cancel, an answer) until the pool stops, not longer.
  started.writer->sink.set_abort(&state_->stopping);
  {
    std::lock_guard lock(cell.writer_mu);
    cell.writer = std::move(started.writer);
  }
  {
    std::lock_guard lock(cell.proc_mu);
    cell.proc = std::move(started.proc);
    cell.proc_generation = gen;
  }
  started.input->source.set_abort(&tables_->readers_abort);
  // The reader refuses stale answers only for a child that echoes leases.
  auto leases = started.caps.lease ? state_->lease_map() : nullptr;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([state = state_, tables = tables_, i, gen, input = std::move(started.input), leases, done]() mutable {
      read_child_frames(std::move(state), std::move(tables), i, gen, std::move(input), std::move(leases));
      done->store(true);
    });
    readers_.push_back({std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork reader thread for child {}", i);
    (void)cell.slots.retire(gen);
    std::lock_guard lock(cell.proc_mu);
    if (cell.proc) cell.proc->kill_and_reap();
    return false;
  }
  return true;
}

bool Runner::spawn_child(std::size_t i) {
  const auto now = std::chrono::steady_clock::now();
  auto proc = launch(*state_);
  Result<Started> started = proc ? handshake(std::move(*proc), *state_) : std::unexpected(std::move(proc).error());
  if (!started) {
    KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork child {}: {}", i, started.error().message());
    backoff_[i].failed(now);
    return false;
  }
  if (!install(i, std::move(*started))) {
    backoff_[i].failed(now);
    return false;
  }
  KESTAL_INFO(kTarget, "[kestal] prefork child {} ready", i);
  backoff_[i].started(std::chrono::steady_clock::now());
  known_dead_[i] = false;
  return true;
}

std::size_t Runner::start_children() {
  // Every interpreter starts at once; the handshakes are then read in order,
  // each within its own limit.
  std::vector<std::optional<ChildProcess>> launched(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    auto proc = launch(*state_);
    if (proc) {
      launched[i] = std::move(*proc);
    } else {
      KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork child {}: {}", i, proc.error().message());
      backoff_[i].failed(std::chrono::steady_clock::now());
    }
  }
  std::size_t live = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    if (!launched[i]) continue;
    auto started = handshake(std::move(*launched[i]), *state_);
    if (!started) {
      KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork child {}: {}", i, started.error().message());
      backoff_[i].failed(std::chrono::steady_clock::now());
      continue;
    }
    if (!install(i, std::move(*started))) {
      backoff_[i].failed(std::chrono::steady_clock::now());
      continue;
    }
    KESTAL_INFO(kTarget, "[kestal] prefork child {} ready", i);
    backoff_[i].started(std::chrono::steady_clock::now());
    known_dead_[i] = false;
    ++live;
  }
  return live;
}

bool Runner::start_threads() {
  cancels_ = std::make_shared<BoundedChannel<std::string>>(1024);
  {
    std::lock_guard lock(state_->cancel_mu);
    state_->cancel_tx = cancels_;
  }
  try {
    router_ = std::thread([ch = cancels_, tables = tables_] { route_cancels(ch, tables); });
  } catch (const std::system_error&) {
    KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork cancel-router thread");
    return false;
  }
  try {
    watchdog_ = std::thread([tables = tables_] { watchdog_loop(tables); });
  } catch (const std::system_error&) {
    KESTAL_ERROR(kTarget, "[kestal] failed to spawn prefork watchdog thread");
    return false;
  }
  return true;
}

bool Runner::alive(std::size_t i) {
  ChildCell& cell = *tables_->cells[i];
  if (!cell.slots.live()) return false;
  std::lock_guard lock(cell.proc_mu);
  return cell.proc && !cell.proc->exited();
}

void Runner::restart_dead(bool log_deaths) {
  const auto now = std::chrono::steady_clock::now();
  bool pruned = false;
  for (std::size_t i = 0; i < n_; ++i) {
    if (alive(i)) continue;
    if (!known_dead_[i]) {
      known_dead_[i] = true;
      if (tables_->cells[i]->killed_on_purpose.exchange(false, std::memory_order_acq_rel))
        backoff_[i].killed(now);
      else
        backoff_[i].died(now);
      if (log_deaths) KESTAL_WARN(kTarget, "[kestal] prefork child {} died, restarting", i);
    }
    if (!backoff_[i].due(now)) continue;
    if (!pruned) {
      // Readers of processes that are gone have ended; their handles go.
      std::erase_if(readers_, [](ReaderThread& r) {
        if (!r.done->load()) return false;
        r.thread.join();
        return true;
      });
      pruned = true;
    }
    const std::uint64_t total = state_->restarts.fetch_add(1) + 1;
    if (spawn_child(i)) KESTAL_INFO(kTarget, "[kestal] prefork child {} restarted (total restarts: {})", i, total);
  }
}

bool Runner::await_restart() {
  const auto until = std::chrono::steady_clock::now() + kRestartWait;
  for (;;) {
    restart_dead(true);
    for (std::size_t i = 0; i < n_; ++i)
      if (tables_->cells[i]->slots.live()) return true;
    auto next = until;
    for (std::size_t i = 0; i < n_; ++i) next = std::min(next, backoff_[i].next_try());
    if (next >= until || state_->stopping.load(std::memory_order_acquire)) return false;
    std::this_thread::sleep_until(next);
  }
}

Result<std::optional<std::string>> Runner::step_snapshot(const Job& job, const ChildCell& cell) {
  if (!state_->options.relay_steps) return std::optional<std::string>{};
  auto steps = state_->steps_handle();
  if (!steps) return std::unexpected(CoreError::other("the attach has not installed its step channel yet"));
  KESTAL_TRY_ASSIGN(auto replay, steps->step_replay(job.id));
  if (replay.empty()) return std::optional<std::string>{};
  if (!cell.steps.load())
    return std::unexpected(CoreError::other(fmt::format(
        "the task runner for this job did not claim the step capability, so it cannot replay the {} step(s) already "
        "committed",
        replay.size())));
  KESTAL_TRY_ASSIGN(auto encoded, protocol::encode_step_snapshot(replay));
  return std::optional<std::string>(std::move(encoded));
}

void Runner::dispatch(Job job) {
  std::vector<bool> usable(n_);
  for (std::size_t i = 0; i < n_; ++i) usable[i] = tables_->cells[i]->slots.live();
  bool restarted = false;
  for (;;) {
    std::vector<std::uint32_t> loads(n_);
    for (std::size_t i = 0; i < n_; ++i) loads[i] = tables_->cells[i]->slots.count();
    auto refresh = [&] {
      for (std::size_t i = 0; i < n_; ++i) {
        usable[i] = tables_->cells[i]->slots.live();
        loads[i] = tables_->cells[i]->slots.count();
      }
      return least_loaded(loads, usable);
    };
    auto choice = least_loaded(loads, usable);
    if (!choice && await_restart()) choice = refresh();
    // Behind a busy child the job would wait for the job before it, and be
    // lost with it if that one overran: a dead child started again now
    // serves it sooner.
    if (choice && loads[*choice] > 0 && !restarted) {
      restarted = true;
      restart_dead(true);
      choice = refresh();
    }
    if (!choice) {
      KESTAL_ERROR(kTarget, "[kestal] no live prefork child to run job {}; reporting it for a retry", job.id);
      fail(job, fmt::format("no live prefork child could take job {}", job.id));
      return;
    }
    const std::size_t i = *choice;
    ChildCell& cell = *tables_->cells[i];
    const std::uint64_t gen = cell.slots.generation();

    auto snapshot = step_snapshot(job, cell);
    if (!snapshot) {
      const std::string why = snapshot.error().message();
      KESTAL_ERROR(kTarget, "[kestal] not dispatching job {}: its committed steps could not be read ({})", job.id,
                   why);
      fail(job, fmt::format("the steps job {} already committed could not be read, so it was not dispatched: {}",
                            job.id, why));
      return;
    }
    std::optional<std::string> lease;
    if (cell.lease.load())
      if (auto map = state_->lease_map()) lease = map->lease_of(job.id);

    const auto now = std::chrono::steady_clock::now();
    // The table starts the job's clock when the child gets to it.
    SlotRecord rec{job.id, job.task_name, now, std::nullopt, job.timeout_ms, job.retry_count, job.max_retries, lease};
    if (!cell.slots.put(gen, std::move(rec))) {
      usable[i] = false;  // it died a moment ago
      continue;
    }
    std::vector<std::string> disabled;
    if (auto side = state_->side_handle()) disabled = side->job_snapshot(job.id);
    const SchedulerMessage msg{protocol::job_message(job, lease, std::move(disabled))};

    std::optional<std::string> error;
    {
      std::lock_guard lock(cell.writer_mu);
      if (!cell.writer) {
        error = "no live writer";
      } else {
        if (*snapshot) {
          const SchedulerMessage steps{SchedulerMessage::JobSteps{job.id, (*snapshot)->size()}};
          if (auto w = protocol::write_scheduler_frame(cell.writer->writer, steps, protocol::as_bytes(**snapshot)); !w)
            error = w.error().message();
        }
        if (!error)
          if (auto w = protocol::write_scheduler_frame(cell.writer->writer, msg, job.payload); !w)
            error = w.error().message();
      }
    }
    if (!error) return;
    // Not delivered: the record comes back and another child is tried. When
    // the record is already gone, the child's reader has reported the job.
    if (!cell.slots.take_back(gen, job.id)) return;
    KESTAL_ERROR(kTarget, "[kestal] failed to send job {} to child {}: {}", job.id, i, *error);
    // A write the pool's stop cut short is not tried again elsewhere.
    if (state_->stopping.load(std::memory_order_acquire)) {
      fail(job, "worker pool stopped before the job ran");
      return;
    }
    usable[i] = false;
  }
}

void Runner::shutdown() {
  tables_->shutting_down.store(true, std::memory_order_release);
  {
    std::lock_guard lock(state_->cancel_mu);
    state_->cancel_tx.reset();
  }
  if (cancels_) cancels_->close();
  // The children finish what they hold together, by one limit: the end
  // waits for the slowest of them, not for the sum of their waits. A child
  // that does not take its shutdown by then (its input full) is killed then
  // too.
  const auto limit = std::chrono::steady_clock::now() + state_->options.exit_wait;
  for (std::size_t i = 0; i < n_; ++i) {
    ChildCell& cell = *tables_->cells[i];
    std::lock_guard lock(cell.writer_mu);
    if (!cell.writer) continue;
    cell.writer->sink.set_deadline(limit);
    if (auto w = protocol::write_scheduler_frame(cell.writer->writer, SchedulerMessage{SchedulerMessage::Shutdown{}}, {});
        !w) {
      KESTAL_WARN(kTarget, "[kestal] could not send shutdown to prefork child {}: {}", i, w.error().message());
      continue;
    }
    KESTAL_INFO(kTarget, "[kestal] sent shutdown to prefork child {}", i);
  }
  // The watchdog keeps running meanwhile, so a job past its deadline is still
  // killed and reported; the cell is locked only to look, not across waits.
  for (std::size_t i = 0; i < n_; ++i) {
    ChildCell& cell = *tables_->cells[i];
    bool had_process = false;
    for (;;) {
      {
        std::lock_guard lock(cell.proc_mu);
        if (!cell.proc) break;
        had_process = true;
        if (cell.proc->exited()) break;
        if (std::chrono::steady_clock::now() >= limit) {
          cell.proc->kill_and_reap();
          break;
        }
      }
      std::this_thread::sleep_for(kTick);
    }
    if (had_process) KESTAL_INFO(kTarget, "[kestal] prefork child {} exited", i);
  }
  tables_->watchdog_stop.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < n_; ++i) {
    ChildCell& cell = *tables_->cells[i];
    std::lock_guard lock(cell.writer_mu);
    cell.writer.reset();
  }
  tables_->readers_abort.store(true, std::memory_order_release);
  for (auto& r : readers_) r.thread.join();
  readers_.clear();
  if (watchdog_.joinable()) watchdog_.join();
  if (router_.joinable()) router_.join();
}

}  // namespace

std::shared_ptr<PreforkPool> PreforkPool::create(PreforkOptions options) {
  auto state = std::make_shared<State>();
  state->python = python_program(options);
  options.handshake_timeout = handshake_limit(options);
  state->options = std::move(options);
  return std::shared_ptr<PreforkPool>(new PreforkPool(std::move(state)));
}

PreforkPool::~PreforkPool() = default;

void PreforkPool::run(scheduler::WorkerChannel& jobs, std::shared_ptr<scheduler::ResultChannel> results,
                      const scheduler::RunHooks& hooks) {
  SigpipeGuard no_sigpipe;
  Runner runner(state_, results);
  // A job the pool stopped before starting: to the owner when it settles
  // such jobs itself, else reported for a retry.
  auto give_back = [&](const Job& job) {
    if (hooks.unstarted)
      hooks.unstarted(job);
    else
      runner.fail(job, "worker pool stopped before the job ran");
  };
  const std::size_t live = runner.start_children();
  auto give_up = [&](std::string why) {
    std::lock_guard lock(state_->gave_up_mu);
    state_->gave_up = std::move(why);
  };
  if (live == 0 && state_->stopping.load(std::memory_order_acquire)) {
    // Stopped while its children started: nothing failed, nothing ran.
    runner.shutdown();
    while (auto job = jobs.try_recv()) give_back(*job);
    return;
  }
  if (live == 0) {
    KESTAL_ERROR(kTarget, "[kestal] no prefork children started, aborting");
    give_up("no prefork child could be started (each child's error is in the log)");
    // The scheduler puts back what it can no longer hand over; what it
    // already handed over is reported, not left claimed.
    jobs.close();
    runner.shutdown();
    while (auto job = jobs.try_recv()) runner.fail(*job, "no prefork child could be started to run the job");
    return;
  }
  KESTAL_INFO(kTarget, "[kestal] prefork pool running with {} children", live);
  if (!runner.start_threads()) {
    // Without its watchdog the pool could not keep deadlines: it gives up
    // as when no child starts.
    give_up("the prefork pool could not start its threads");
    jobs.close();
    runner.shutdown();
    while (auto job = jobs.try_recv()) runner.fail(*job, "the prefork pool could not start its threads");
    return;
  }

  // Asking every child whether it exited costs a system call each; on the
  // per-job path it is done at most every 50 ms (a dead child's reader marks
  // it dead at once, and a write to it fails and goes elsewhere).
  auto next_check = std::chrono::steady_clock::now();
  for (;;) {
    auto job = jobs.recv_for(kTick);
    if (!job) {
      if (jobs.is_closed() && jobs.size() == 0) break;
      if (state_->stopping.load(std::memory_order_acquire)) break;
      runner.restart_dead(true);
      continue;
    }
    if (hooks.room_made) hooks.room_made();
    if (state_->stopping.load(std::memory_order_acquire)) {
      give_back(*job);
      break;
    }
    if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
      runner.restart_dead(true);
      next_check = now + std::chrono::milliseconds(50);
    }
    // Written to a child, the job counts as started: a child runs what it
    // is given, and the watchdog times it from when it gets to it. One the
    // owner has given back is not written.
    if (hooks.started && !hooks.started(*job)) continue;
    runner.dispatch(std::move(*job));
  }
  runner.shutdown();
  // Jobs still queued when the pool stopped are handed back, not dropped.
  while (auto job = jobs.try_recv()) give_back(*job);
}

void PreforkPool::stop() { state_->stopping.store(true, std::memory_order_release); }

void PreforkPool::abandon() { stop(); }

void PreforkPool::join(std::chrono::milliseconds) {}

void PreforkPool::cancel(std::string_view job_id) {
  std::lock_guard lock(state_->cancel_mu);
  if (!state_->cancel_tx) return;
  std::string id(job_id);
  if (state_->cancel_tx->try_send(id) == SendStatus::Full)
    KESTAL_WARN(kTarget, "[kestal] prefork cancel channel full, dropping cancel for {}", escaped(job_id));
}

void PreforkPool::install_lease_map(std::shared_ptr<scheduler::LeaseRegistry> leases) {
  {
    std::lock_guard lock(state_->holders_mu);
    state_->leases.swap(leases);
  }
  // The previous map is released here, outside the mutex.
}

void PreforkPool::install_side(std::shared_ptr<scheduler::AttachmentSide> side) {
  std::lock_guard lock(state_->holders_mu);
  state_->side.swap(side);
}

void PreforkPool::install_steps(std::shared_ptr<scheduler::AttachmentSteps> steps) {
  std::lock_guard lock(state_->holders_mu);
  state_->steps.swap(steps);
}

std::uint64_t PreforkPool::restarts() const { return state_->restarts.load(); }

std::optional<std::string> PreforkPool::gave_up() const {
  std::lock_guard lock(state_->gave_up_mu);
  return state_->gave_up;
}

}  // namespace kestal::prefork
