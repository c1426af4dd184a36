// PyQueue.run_worker: start-up, the background thread (scheduler loop and
// pool dispatch), the result loop on the calling thread, the drain and the
// orderly end. The worker's registry row (and the methods worker_heartbeat
// and set_worker_status, listed in this file's method table) lives in
// worker/registry_row.cpp; the thread that writes the results in
// kestal/scheduler/result_writer.hpp.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "convert.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/db/wait_limit.hpp"
#include "kestal/prefork/prefork_pool.hpp"
#include "kestal/scheduler/result_writer.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "queue.hpp"
#include "signal_hold.hpp"
#include "steps/openers.hpp"
#include "worker/events.hpp"
#include "worker/native_pool.hpp"
#include "worker/policies.hpp"
#include "worker/python_calls.hpp"
#include "worker/registry_row.hpp"
#include "worker/result_sender.hpp"
#include "worker/runner_health.hpp"
#include "worker/task_config.hpp"

namespace kestal::py {

namespace {

using namespace std::chrono_literals;
using worker::NativePool;
using worker::ResultChannel;

constexpr std::string_view kTarget = "_kestal::py_queue::worker";
constexpr auto kWait = 100ms;
// The end of a run, after the drain: the closing writes, the background
// thread and the runners together get this long, and the package's
// heartbeat thread a quarter second after (python/kestal/app.py), so that a
// worker whose store does not answer exits within its drain and 3 s. The
// closing writes get the last kEndWrites of it; their waits for the store
// end kEndMargin before the bound, so that they report what they gave up.
constexpr auto kEndBound = 2250ms;
constexpr auto kEndWrites = 1000ms;
constexpr auto kEndMargin = 100ms;
// A run a signal handler ends (Ctrl-C) gives its unstarted jobs back within
// this bound, the background thread included; its runners get up to a second
// more to leave (kAbortRunners).
constexpr auto kAbortBound = 2000ms;
constexpr auto kAbortClaims = 1000ms;
constexpr auto kAbortRunners = 1000ms;

// Signals the end of the background thread; waited for with a bound.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // protected by mu

  void set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return done; });
  }
  bool is_set() {
    std::lock_guard lock(mu);
    return done;
  }
};

// The retry filters of the package's queue object, copied; a missing
// attribute leaves the map empty.
Ref retry_filter_map() {
  Ref map = Ref::steal(PyDict_New());
  if (!map) return map;
  Ref queue = worker::module_attr("kestal.context", "_queue_ref");
  if (!queue) return Ref();
  if (queue.get() == Py_None) return map;
  Ref filters = Ref::steal(PyObject_GetAttrString(queue.get(), "_task_retry_filters"));
  if (!filters) {
    PyErr_Clear();
    return map;
  }
  if (!PyDict_Check(filters.get())) {
    PyErr_Format(PyExc_TypeError, "'%.100s' object cannot be converted to 'PyDict'", Py_TYPE(filters.get())->tp_name);
    return Ref();
  }
  if (PyDict_Update(map.get(), filters.get()) < 0) return Ref();
  return map;
}

// Whether any callable of the registry is a coroutine function (marked with
// `_kestal_is_async` True); a registry that is not a dict may hold any.
bool has_coroutine_tasks(PyObject* registry) {
  if (!PyDict_Check(registry)) return true;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(registry, &pos, &k, &v)) {
    Ref marker = Ref::steal(PyObject_GetAttrString(v, "_kestal_is_async"));
    if (!marker) {
      PyErr_Clear();
      continue;
    }
    if (marker.get() == Py_True) return true;
  }
  return false;
}

// The task configurations: a sequence (not a str) of PyTaskConfig.
bool read_task_configs(PyObject* o, PyObject* type, std::vector<TaskConfigValue>& out) {
  if (!check_sequence(o)) return false;
  Ref seq = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    TaskConfigValue v;
    if (!task_config_of(PySequence_Fast_GET_ITEM(seq.get(), i), type, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}

// Everything one run shares between its threads.
struct Run {
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::shared_ptr<scheduler::WorkerChannel> jobs;
  std::shared_ptr<ResultChannel> results;
  std::shared_ptr<scheduler::TaskRunner> pool;
  std::shared_ptr<Finished> finished = std::make_shared<Finished>();
  // Set once the scheduler's loop has returned: nothing more is claimed.
  std::shared_ptr<Finished> claims_ended = std::make_shared<Finished>();
  // Ends the store waits of the background threads once the run stops: a
  // claim or a maintenance pass still waiting for a store that does not
  // answer gives up instead of holding the drain.
  std::shared_ptr<db::WaitLimit> stopping = std::make_shared<db::WaitLimit>();
  // Writes the results once the run serves (kestal/scheduler/result_writer.hpp).
  std::unique_ptr<scheduler::ResultWriter> writer;
  std::thread background;

  void stop_background() {
    stopping->end_by(std::chrono::steady_clock::now());
    scheduler->stop();
  }

  // A run left by an unexpected path (an internal fault) still stops its
  // threads; a joinable thread must not be destroyed.
  ~Run() {
    if (!background.joinable()) return;
    stop_background();
    pool->abandon();
    results->close();
    background.detach();
  }
};

void start_background(Run& run, bool push_dispatch) {
  run.background = std::thread([scheduler = run.scheduler, jobs = run.jobs, results = run.results, pool = run.pool,
                                finished = run.finished, claims_ended = run.claims_ended, stopping = run.stopping,
                                push_dispatch] {
    db::ScopedWaitLimit limit(stopping);
    if (push_dispatch)
      KESTAL_DEBUG("kestal_core::scheduler",
                   "push dispatch requested but this build lacks the 'push-dispatch' feature; falling back to "
                   "polling");
    scheduler::RunHooks hooks;
    // A runner that comes free makes room: the scheduler polls again at
    // once instead of at its next timer.
    hooks.room_made = [scheduler] { scheduler->wake(); };
    hooks.started = [scheduler](const Job& job) { return scheduler->mark_started(job.id); };
    // A job the pool stops before starting stays in flight, unstarted; the
    // end of the run gives it back without charging an attempt.
    hooks.unstarted = [](const Job&) {};
    std::thread dispatch([&] {
      db::ScopedWaitLimit dispatch_limit(stopping);
      pool->run(*jobs, results, hooks);
      // A pool that gave up (no prefork child could start) ends the run.
      scheduler->stop();
    });
    scheduler->run(*jobs);
    claims_ended->set();
    // No more jobs: the dispatch loop ends once it has handed out the rest.
    jobs->close();
    dispatch.join();
    finished->set();
  });
}

// The writes that end a run, made on a thread of their own so that a store
// that does not answer cannot hold the worker past its bound: the last
// results, the jobs still held (given back, or failed as cut short) and the
// registry row. What it handled is kept for the events, raised afterwards.
struct Closing {
  std::mutex mu;
  std::condition_variable cv;
  // Protected by mu: how far the writes got, so that a run that ends
  // without them says what it gave up.
  bool done = false;
  bool held_settled = false;  // the jobs still held were given back or failed
  bool deregistered = false;  // the registry row is gone
  std::string row_error;      // why it is not, once its removal failed
  std::vector<Result<scheduler::JobOutcome>> outcomes;
  std::size_t handed_back = 0;
};

void close_run(const std::shared_ptr<Closing>& closing, std::shared_ptr<scheduler::Scheduler> scheduler,
               std::shared_ptr<ResultChannel> results, std::shared_ptr<Finished> finished,
               std::shared_ptr<Storage> storage, std::string worker_id, std::chrono::steady_clock::time_point until,
               std::shared_ptr<const db::WaitLimit> limit) {
  // Each write still tries a store that is down until the limit, and is
  // given up then.
  db::ScopedWaitLimit scope(std::move(limit));
  std::vector<Result<scheduler::JobOutcome>> outcomes;
  auto handle = [&](std::vector<scheduler::JobResult> batch) {
    if (batch.empty()) return;
    for (auto& o : scheduler->handle_results(std::move(batch))) outcomes.push_back(std::move(o));
  };
  // Results still coming while the background thread ends are handled, so
  // that no runner waits on a full channel.
  while (!finished->is_set() && std::chrono::steady_clock::now() < until) handle(results->recv_all_for(kWait));
  // From here on a late result is dropped: its attempt is settled below.
  results->close();
  handle(results->recv_all_for(0ms));
  auto settled = scheduler->settle_held();
  for (auto& o : settled.cut_short) outcomes.push_back(std::move(o));
  scheduler->give_up_kept();
  {
    std::lock_guard lock(closing->mu);
    closing->held_settled = true;
  }
  auto gone = storage->unregister_worker(worker_id);
  {
    std::lock_guard lock(closing->mu);
    closing->outcomes = std::move(outcomes);
    closing->handed_back = settled.handed_back;
    closing->deregistered = gone.has_value();
    if (!gone) closing->row_error = gone.error().message();
    closing->done = true;
  }
  closing->cv.notify_all();
}

// Raises the events of `handled` in the order its outcomes were stored. The
// writer may have stored several batches since the last take, among them a
// job and one that ran after it (its dependent): a workflow tracker that heard
// of the dependent's failure before its predecessor's completion would skip
// the predecessor's node, and never compensate it. So the completions told
// together are only those between two outcomes with events, each run of them
// told before the event that follows it.
void raise_events(const std::vector<Result<scheduler::JobOutcome>>& handled) {
  std::vector<std::string_view> completed;
  for (const auto& entry : handled) {
    // A signal handler raised meanwhile: the run ends at the loop's next check.
    if (signal_error_kept()) return;
    if (!entry) {
      KESTAL_ERROR(kTarget, "[kestal] result handling error: {}", entry.error().message());
      continue;
    }
    if (auto* done = std::get_if<scheduler::outcome::Completed>(&*entry)) {
      completed.push_back(done->job_id);
    } else if (worker::has_events(*entry)) {
      worker::tell_completed(completed);
      completed.clear();
      if (signal_error_kept()) return;
      worker::emit_job_events(*entry);
    }
  }
  worker::tell_completed(completed);
}

struct Waited {
  bool shutdown = false;  // a shutdown was requested
  scheduler::ResultWriter::Outcomes outcomes;
};

// One wait of the result loop, made without the lock and never longer than
// kWait, so that the signal handlers run between waits: for a shutdown
// request (when `bookkeeping` is given), else for outcomes of the writer.
// Where nothing hears of completions, the outcomes that raise no event are
// gathered for the whole wait, so that the main thread takes the interpreter
// lock from the runners once a wait rather than once a write.
Waited wait_once(Run& run, RunBookkeeping* bookkeeping) {
  const bool gather = !worker::completions_heard();
  return without_gil([&]() -> Waited {
    using namespace std::chrono;
    const auto until = steady_clock::now() + kWait;
    Waited w;
    for (;;) {
      if (bookkeeping) {
        std::lock_guard lock(bookkeeping->mu);
        if (bookkeeping->shutdown_requested) {
          w.shutdown = true;
          return w;
        }
      }
      const auto left = std::max(duration_cast<milliseconds>(until - steady_clock::now()), 0ms);
      auto got = run.writer->take(left);
      const bool told = std::ranges::any_of(got, [](const auto& o) { return !o || worker::has_events(*o); });
      w.outcomes.insert(w.outcomes.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      if (!gather || told || left == 0ms || run.finished->is_set()) return w;
    }
  });
}

// The hand-back of a run that a signal ends, made on a thread of its own so
// that a store that does not answer cannot hold the exception past its bound.
struct HandBack {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                         // protected by mu
  scheduler::Scheduler::HandedBack answer;   // protected by mu; set with done
};

// A signal handler raised: the worker stops taking jobs before the exception
// leaves run_worker, and the jobs it holds and has not begun go back to
// Pending without an attempt spent, as at an orderly end; the jobs it began
// stay Running, for the reaper, as those of a worker that died. All of it
// within kAbortBound, whatever the store does; what the store did not take
// back by then is left to the reaper and said once. Signals that come
// meanwhile (Ctrl-C pressed again) are held until it has ended.
PyObject* abort_on_signal(Run& run) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  HeldSignals held;
  without_gil([&] {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + kAbortBound;
    run.stop_background();
    run.pool->stop();
    run.pool->abandon();
    run.results->close();
    // A result write under way goes on alone.
    run.writer->leave();
    // A pass under way ends first, so that what it claimed is handed back
    // too (a claim landing later goes back by itself: the scheduler is
    // stopped).
    run.claims_ended->wait_for(kAbortClaims);
    const auto writes = std::make_shared<db::WaitLimit>();
    writes->end_by(until - kEndMargin);
    std::size_t unstarted = 0;
    for (const auto& [id, entry] : run.scheduler->registry().held()) unstarted += entry.started ? 0 : 1;
    auto back = std::make_shared<HandBack>();
    std::thread giver([back, scheduler = run.scheduler, writes] {
      db::ScopedWaitLimit scope(writes);
      auto answer = scheduler->hand_back_unstarted();
      {
        std::lock_guard lock(back->mu);
        back->answer = std::move(answer);
        back->done = true;
      }
      back->cv.notify_all();
    });
    std::unique_lock lock(back->mu);
    const bool done = back->cv.wait_until(lock, until, [&] { return back->done; });
    const auto refused = done ? back->answer.refused : decltype(back->answer.refused){};
    lock.unlock();
    if (done)
      giver.join();
    else
      giver.detach();
    const std::string& worker_id = run.scheduler->worker_id();
    if (!done && unstarted > 0)
      KESTAL_WARN(kTarget, "[kestal] the store did not answer in time; the {} jobs worker {} held and had not begun "
                  "are left to the reaper", unstarted, escaped(worker_id));
    if (!done) run.scheduler->warn_lost_claims_left("the store did not answer in time");
    if (!refused.empty())
      KESTAL_WARN(kTarget, "[kestal] the store did not take back {} jobs worker {} held and had not begun; they are "
                  "left to the reaper: {}", refused.size(), escaped(worker_id), refused.front().second);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (run.finished->wait_for(std::max(left, 0ms)))
      run.background.join();
    else
      run.background.detach();
    // Idle runners notice the closed hand-off within moments; joining them
    // here keeps them from running on while the interpreter exits.
    run.pool->join(kAbortRunners);
  });
  PyErr_Restore(type, value, tb);
  // The handlers of the signals held run now; what they raise follows the
  // exception that ended the run.
  held.release();
  return nullptr;
}

// ---- the stages of one run ---------------------------------------------------

// The arguments of run_worker, converted, with the values derived from them.
struct WorkerArgs {
  PyObject* registry = nullptr;
  std::vector<TaskConfigValue> configs;
  std::vector<std::string> queues;
  std::string queue_text;
  std::uint64_t drain_secs = 30;
  std::optional<std::string> tags, worker_id, resources, queue_configs, pool, app_path;
  std::int32_t threads = 1;
  bool prefork = false;
  std::size_t async_permits = 1;
  std::size_t workers = 1;
};

bool convert_arguments(ModuleState* st, const QueueState& q, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, WorkerArgs& a) {
  static constexpr Params kParams{"PyQueue.run_worker",
                                  {"task_registry", "task_configs", "queues", "drain_timeout_secs", "tags",
                                   "worker_id", "resources", "threads", "async_concurrency", "queue_configs",
                                   "pool", "app_path", "mesh_config"},
                                  2};
  PyObject* configs_arg = nullptr;
  std::optional<std::vector<std::string>> queues_arg;
  std::optional<std::uint64_t> drain_arg;
  std::optional<std::string> mesh_config;  // accepted and not used
  std::int32_t async_concurrency = 100;
  if (!parse(kParams, args, nargs, kwnames, a.registry, configs_arg, queues_arg, drain_arg, a.tags, a.worker_id,
             a.resources, a.threads, async_concurrency, a.queue_configs, a.pool, a.app_path, mesh_config))
    return false;
  if (!read_task_configs(configs_arg, st->task_config_type, a.configs)) {
    add_argument_note("task_configs");
    return false;
  }
  a.prefork = a.pool && *a.pool == "prefork";
  a.queues = queues_arg.value_or(std::vector<std::string>{"default"});
  for (std::size_t i = 0; i < a.queues.size(); ++i) a.queue_text += (i ? "," : "") + a.queues[i];
  a.async_permits = static_cast<std::size_t>(std::max<std::int32_t>(1, async_concurrency));
  a.workers = q.workers == 0 ? 1 : q.workers;
  a.drain_secs = drain_arg.value_or(30);
  return true;
}

scheduler::SchedulerConfig scheduler_config(const QueueState& q, const WorkerArgs& a) {
  scheduler::SchedulerConfig config;
  config.result_ttl_ms = q.result_ttl_ms;
  config.max_in_flight = a.prefork ? a.workers : a.workers + a.async_permits;
  config.dlq_auto_retry_delay_ms = q.dlq_auto_retry_delay_ms;
  if (q.retention) {
    scheduler::RetentionConfig r;
    r.archived_jobs = (*q.retention)[0];
    r.dead_letter = (*q.retention)[1];
    r.task_logs = (*q.retention)[2];
    r.task_metrics = (*q.retention)[3];
    r.job_errors = (*q.retention)[4];
    config.retention = r;
  }
  config.poll_interval = std::chrono::milliseconds(
      std::min<std::uint64_t>(q.scheduler_poll_interval_ms, static_cast<std::uint64_t>(INT32_MAX)));
  config.batch_size = std::max<std::size_t>(1, q.scheduler_batch_size);
  config.reap_interval = q.scheduler_reap_interval;
  config.periodic_interval = 60;
  config.cleanup_interval = q.scheduler_cleanup_interval;
  config.dlq_auto_retry_max = static_cast<std::uint32_t>(std::max<std::int32_t>(0, q.dlq_auto_retry_max));
  config.dlq_auto_retry_interval = 60;
  return config;
}

// One policy per task configuration, then the per-queue tables; false with
// the ValueError of a configuration that is refused.
bool install_policies(Run& run, const WorkerArgs& a) {
  for (const auto& c : a.configs) {
    std::string error;
    auto policy = worker::task_policy(c, error);
    if (!policy) {
      raise(PyExc_ValueError, error);
      return false;
    }
    without_gil([&] { run.scheduler->register_task(c.name, std::move(*policy)); });
  }
  if (a.queue_configs) worker::apply_queue_configs(*run.scheduler, *a.queue_configs);
  return true;
}

// Announces the worker in the registry and keeps its row for the heartbeat;
// false with the Python error set when the store refuses the row's values.
bool register_row(QueueState& q, const WorkerArgs& a, const std::string& worker_id) {
  WorkerRegistration reg;
  reg.worker_id = worker_id;
  reg.queues = a.queue_text;
  reg.tags = a.tags;
  reg.resources = a.resources;
  reg.pool_type = a.pool;
  reg.threads = a.threads;
  return worker::register_row(*q.storage, std::move(reg), a.registry);
}

std::shared_ptr<prefork::PreforkPool> start_prefork_pool(QueueState& q, Run& run, const WorkerArgs& a,
                                                         const std::string& worker_id) {
  prefork::PreforkOptions options;
  options.children = a.workers;
  options.app_path = a.app_path.value_or("");
  options.claim_owner = worker_id;
  // A child still busy when the drain ends is stopped with it: its attempt
  // is settled as cut short, not waited for.
  options.exit_wait =
      std::min(options.exit_wait, std::chrono::milliseconds(std::min<std::uint64_t>(a.drain_secs, 30) * 1000));
  auto pool = prefork::PreforkPool::create(std::move(options));
  pool->install_lease_map(run.scheduler->leases());
  run.pool = pool;
  CancelSideChannel& side = q.cancel_side_channel.get();
  std::lock_guard lock(side.mu);
  side.runner = pool;
  return pool;
}

// The package's coroutine executor, started around a sender of the result
// channel, and the native pool around it. A null result (with the error set)
// leaves no registry row behind.
Ref start_native_pool(ModuleState* st, QueueState& q, Run& run, const WorkerArgs& a, const std::string& worker_id,
                      PyObject* filters, PyObject* worker_steps) {
  // Coroutine attempts are timed by the pool; the sender drops the answers
  // it timed out.
  auto handed = std::make_shared<scheduler::HandedAttempts>();
  Ref sender = Ref::steal(new_result_sender(st->result_sender_type, run.results, handed));
  Ref executor_class = sender ? worker::module_attr("kestal.async_support.executor", "AsyncTaskExecutor") : Ref();
  Ref queue_ref = executor_class ? worker::module_attr("kestal.context", "_queue_ref") : Ref();
  Ref executor = queue_ref ? Ref::steal(calling_python([&] {
    return PyObject_CallFunction(executor_class.get(), "OOOnO", sender.get(), a.registry, queue_ref.get(),
                                 static_cast<Py_ssize_t>(a.async_permits), worker_steps);
  }))
                           : Ref();
  Ref started =
      executor ? Ref::steal(calling_python([&] { return PyObject_CallMethod(executor.get(), "start", nullptr); }))
               : Ref();
  if (!started) {
    // No row may outlive a start-up that failed.
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    worker::unregister(*q.storage, worker_id);
    PyErr_Restore(t, v, tb);
    return Ref();
  }
  worker::NativePoolConfig pool_config;
  pool_config.registry = Ref::borrow(a.registry);
  pool_config.retry_filters = Ref::borrow(filters);
  pool_config.executor = Ref::borrow(executor.get());
  pool_config.worker_steps = Ref::borrow(worker_steps);
  pool_config.permit_type = Ref::borrow(st->job_permit_type);
  pool_config.handed = std::move(handed);
  // An executor that can cancel a coroutine is asked to at its deadline.
  if (PyObject_HasAttrString(executor.get(), "_cancel_overrun"))
    pool_config.cancel_overrun = Ref::steal(PyObject_GetAttrString(executor.get(), "_cancel_overrun"));
  PyErr_Clear();
  pool_config.plain_permits = a.workers;
  pool_config.async_permits = a.async_permits;
  pool_config.coroutine_tasks = has_coroutine_tasks(a.registry);
  auto native = NativePool::create(std::move(pool_config));
  // Claims follow the runners that are free, so a job held here starts at once.
  run.scheduler->set_room([weak = std::weak_ptr<NativePool>(native)]() -> std::optional<std::size_t> {
    auto pool = weak.lock();
    return pool ? pool->room() : std::optional<std::size_t>(0);
  });
  worker::publish_runner_health(worker_id, native);
  run.pool = std::move(native);
  return executor;
}

// The limit of the store waits of the serving phase, registered with the
// run's bookkeeping: a shutdown request from any thread (SIGTERM's handler,
// say) ends them, so that a result whose write waits for the store is kept
// for the drain instead.
class ServeLimit {
 public:
  explicit ServeLimit(RunBookkeeping& bookkeeping) : bookkeeping_(bookkeeping) {
    std::lock_guard lock(bookkeeping_.mu);
    if (bookkeeping_.shutdown_requested) limit_->end_by(std::chrono::steady_clock::now());
    bookkeeping_.writing.push_back(limit_);
  }
  ~ServeLimit() {
    std::lock_guard lock(bookkeeping_.mu);
    auto& w = bookkeeping_.writing;
    w.erase(std::find(w.begin(), w.end(), limit_));
  }
  ServeLimit(const ServeLimit&) = delete;
  ServeLimit& operator=(const ServeLimit&) = delete;

  const std::shared_ptr<db::WaitLimit>& get() const { return limit_; }

 private:
  RunBookkeeping& bookkeeping_;
  std::shared_ptr<db::WaitLimit> limit_ = std::make_shared<db::WaitLimit>();
};

// The mark of a run under way, kept past run_worker's return for the
// end_run that retires the run, when a live run awaits one.
class MarkUntilRetired {
 public:
  MarkUntilRetired(RunBookkeeping& bookkeeping, std::string worker_id)
      : bookkeeping_(bookkeeping), mark_(std::move(worker_id)) {}
  ~MarkUntilRetired() { bookkeeping_.keep_returned(std::move(mark_)); }
  MarkUntilRetired(const MarkUntilRetired&) = delete;
  MarkUntilRetired& operator=(const MarkUntilRetired&) = delete;

 private:
  RunBookkeeping& bookkeeping_;
  worker::RunUnderWay mark_;
};

enum class Served { Ended, ShutdownRequested, EndedWithResultsKept, Interrupted };

// The result loop's main phase: the events of the results written are raised
// as they come, until a shutdown is requested or the run ends by itself.
Served serve(Run& run, RunBookkeeping& bookkeeping) {
  for (;;) {
    Waited w = wait_once(run, &bookkeeping);
    if (check_signals() < 0) return Served::Interrupted;
    raise_events(w.outcomes);
    if (w.shutdown) return Served::ShutdownRequested;
    // In this order: a job leaves the in-flight set while its result is
    // being written.
    if (run.finished->is_set() && run.scheduler->registry().in_flight() == 0 && run.writer->idle())
      // Results still kept get the drain's budget to land, not longer.
      return run.scheduler->kept_count() > 0 ? Served::EndedWithResultsKept : Served::Ended;
  }
}

// The drain: results of the jobs in flight are still written, for at most
// the drain budget; false when a signal handler raised.
bool drain(Run& run, std::uint64_t drain_secs) {
  const auto start = std::chrono::steady_clock::now();
  // The drain's writes (results, kept results written again) wait for a
  // store that does not answer no longer than the drain lasts.
  auto limit = std::make_shared<db::WaitLimit>();
  limit->end_by(start + std::chrono::seconds(std::min<std::uint64_t>(drain_secs, 86'400)));
  run.writer->limit_to(limit);
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (static_cast<std::uint64_t>(elapsed.count()) >= drain_secs) return true;
    Waited w = wait_once(run, nullptr);
    if (check_signals() < 0) return false;
    raise_events(w.outcomes);
    // Kept results count: the drain lasts until they are written too.
    if (run.finished->is_set() && run.scheduler->is_idle() && run.writer->idle()) return true;
  }
}

// The orderly end. Nothing new starts; jobs still held are settled now, not
// left to the reaper: the unstarted ones go back uncharged, those cut short
// fail saying so. The writes get a bound of their own, so that a store that
// does not answer cannot keep the worker past it; what they could not do by
// then is said once, at warning level.
void tear_down(Run& run, QueueState& q, const std::string& worker_id, PyObject* executor) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kEndBound;
  auto writes = std::make_shared<db::WaitLimit>();
  writes->end_by(until - kEndMargin);
  std::vector<std::string> held;
  for (auto& [id, entry] : run.scheduler->registry().held()) held.push_back(std::move(id));
  // A result write that the drain left under way goes on alone; its results
  // are the reaper's if it does not land before the program ends. The
  // closing writes take the results still to come.
  std::vector<std::string> unwritten = run.writer->jobs();
  without_gil([&] {
    run.writer->leave();
    run.pool->abandon();
  });
  raise_events(run.writer->take(0ms));
  // Marked as ending before the row goes (with the closing writes), so that
  // a heartbeat meanwhile does not write the row again; a heartbeat waiting
  // for the store gives up with the closing writes.
  worker::withdraw_runner_health(worker_id);
  worker::mark_row_ending(worker_id, until - kEndMargin);
  auto closing = std::make_shared<Closing>();
  const bool closed = without_gil([&] {
    std::thread closer(close_run, closing, run.scheduler, run.results, run.finished, q.storage, worker_id,
                       until - kEndWrites, writes);
    std::unique_lock lock(closing->mu);
    const bool done = closing->cv.wait_until(lock, until, [&] { return closing->done; });
    lock.unlock();
    if (done)
      closer.join();
    else
      closer.detach();
    return done;
  });
  bool held_settled = false, deregistered = false;
  std::string row_error;
  {
    std::lock_guard lock(closing->mu);
    held_settled = closing->held_settled;
    deregistered = closing->deregistered;
    row_error = closing->row_error;
  }
  if (!held_settled && !held.empty())
    KESTAL_WARN(kTarget, "[kestal] the store did not answer in time; the {} jobs worker {} still held are left to the "
                "reaper: {}", held.size(), escaped(worker_id), fmt::join(held, ", "));
  if (!held_settled) run.scheduler->warn_lost_claims_left("the store did not answer in time");
  // The closing writes give up the results still kept, naming them; the
  // ones they did not reach are named here.
  if (!held_settled)
    for (auto& id : run.scheduler->kept_jobs()) unwritten.push_back(std::move(id));
  if (!unwritten.empty())
    KESTAL_WARN(kTarget, "[kestal] the store did not answer in time; worker {} could not write the results of jobs {}; "
                "they are left to the reaper", escaped(worker_id), fmt::join(unwritten, ", "));
  if (!deregistered)
    KESTAL_WARN(kTarget, "[kestal] the store did not answer; worker {} stays registered until its heartbeat expires ({})",
                escaped(worker_id), row_error.empty() ? "no answer within the end of its run" : row_error);
  without_gil([&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (run.finished->wait_for(std::max(left, 0ms)))
      run.background.join();
    else
      run.background.detach();
    // Idle runners end within moments of the closed hand-off.
    run.pool->join(std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()), 100ms,
                              1000ms));
  });
  if (executor)
    if (Ref stopped = Ref::steal(calling_python([&] { return PyObject_CallMethod(executor, "stop", nullptr); }));
        !stopped)
      KESTAL_WARN(kTarget, "[kestal] async executor stop failed: {}", escaped(worker::fetch_error_display()));
  std::vector<Result<scheduler::JobOutcome>> outcomes;
  if (closed) {
    std::lock_guard lock(closing->mu);
    outcomes = std::move(closing->outcomes);
  }
  raise_events(outcomes);
  {
    CancelSideChannel& side = q.cancel_side_channel.get();
    std::lock_guard lock(side.mu);
    side.callback = Ref();
    side.runner.reset();
  }
  worker::forget_row(worker_id);
}

PyObject* run_worker(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return queue_method(self, [&](ModuleState* st, QueueState& q) -> PyObject* {
    WorkerArgs a;
    if (!convert_arguments(st, q, args, nargs, kwnames, a)) return nullptr;
    const std::string worker_id = a.worker_id.value_or(new_uuid());
    const MarkUntilRetired under_way(q.run_bookkeeping.get(), worker_id);

    Run run;
    run.scheduler = std::make_shared<scheduler::Scheduler>(q.storage, a.queues, scheduler_config(q, a), q.ns);
    run.scheduler->set_worker_id(worker_id);
    // Tasks of this run open their durable steps fenced on this worker's claims.
    Ref worker_steps = Ref::steal(new_worker_steps(st, worker_id, q.ns, q.storage));
    if (!worker_steps) return nullptr;
    Ref filters = retry_filter_map();
    if (!filters) return nullptr;
    if (!install_policies(run, a)) return nullptr;
    run.jobs = std::make_shared<scheduler::WorkerChannel>(2 * a.workers);
    run.results = std::make_shared<ResultChannel>(2 * a.workers);
    // SQLite's claims wait for the write turn the result writes take, so
    // there the results that come while jobs flow are written together; the
    // writer hears at once when the claims stop finding jobs.
    const scheduler::Gathering gathering = q.sqlite ? scheduler::kSqliteGathering : scheduler::Gathering{};
    if (q.sqlite) run.scheduler->set_on_dry([results = run.results] { results->wake_receivers(); });
    if (!register_row(q, a, worker_id)) return nullptr;

    Ref executor;
    std::shared_ptr<prefork::PreforkPool> prefork_pool;
    if (a.prefork) {
      prefork_pool = start_prefork_pool(q, run, a, worker_id);
    } else {
      executor = start_native_pool(st, q, run, a, worker_id, filters.get(), worker_steps.get());
      if (!executor) return nullptr;
    }
    start_background(run, q.push_dispatch);

    const ServeLimit limit(q.run_bookkeeping.get());
    run.writer = scheduler::ResultWriter::start(run.scheduler, run.results, limit.get(), gathering);
    const Served served = serve(run, q.run_bookkeeping.get());
    if (served == Served::Interrupted) return abort_on_signal(run);
    without_gil([&] { run.stop_background(); });
    if (served != Served::Ended && !drain(run, a.drain_secs)) return abort_on_signal(run);

    {
      // The end runs whole, its Python calls (events, middleware, the
      // executor's stop, log records) included, whatever signals come
      // meanwhile: their handlers run after it.
      HeldSignals held;
      tear_down(run, q, worker_id, executor.get());
      if (!held.release()) return nullptr;
    }
    // A pool that could not serve at all is the caller's to hear of, not a
    // run that quietly ended.
    if (prefork_pool)
      if (auto why = prefork_pool->gave_up()) return raise(PyExc_RuntimeError, "the worker could not serve: " + *why);
    Py_RETURN_NONE;
  });
}

}  // namespace

PyMethodDef queue_worker_methods[] = {
    {"run_worker", KESTAL_FASTCALL(run_worker), METH_FASTCALL | METH_KEYWORDS,
     "run_worker($self, task_registry, task_configs, queues=None, drain_timeout_secs=None, tags=None, "
     "worker_id=None, resources=None, threads=1, async_concurrency=100, queue_configs=None, pool=None, "
     "app_path=None, mesh_config=None)\n--\n\n"
     "Run the worker loop. This blocks until interrupted.\n\n"
     "The heartbeat is driven from Python: call worker_heartbeat every few seconds while it runs."},
    {"worker_heartbeat", KESTAL_FASTCALL(worker::worker_heartbeat), METH_FASTCALL | METH_KEYWORDS,
     "worker_heartbeat($self, worker_id, resource_health=None)\n--\n\n"
     "Called from Python every 5 s. Returns the ids of workers reaped as dead; a process that is not the\n"
     "elected reaper returns an empty list and emits nothing."},
    {"set_worker_status", KESTAL_FASTCALL(worker::set_worker_status), METH_FASTCALL | METH_KEYWORDS,
     "set_worker_status($self, worker_id, status)\n--\n\n"
     "Mark the worker 'active' or 'draining'. An unrecognised status is a caller error: coercing it would\n"
     "silently un-drain a worker."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestal::py
