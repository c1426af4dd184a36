#include "worker/native_pool.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "convert.hpp"
#include "kestal/common/log.hpp"
#include "kestal/scheduler/runner_watch.hpp"
#include "worker/native_task.hpp"
#include "worker/python_calls.hpp"
#include "worker/result_sender.hpp"

namespace kestal::py::worker {

namespace {
constexpr std::string_view kTarget = "_kestal::native_async::pool";
namespace result = scheduler::result;
using scheduler::RunnerWatch;
using End = RunnerWatch::End;
// Attempts that took less than this on average let the pool claim one job
// ahead per busy runner: it starts within moments, and a worker running
// quick tasks is not left waiting on a claim between them.
constexpr std::int64_t kQuickAttemptNs = 50'000'000;

// A runner thread and whether it has ended (it is then about to return).
struct RunnerThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> ended;
};
}  // namespace

struct NativePool::Shared : std::enable_shared_from_this<Shared> {
  NativePoolConfig config;
  AttemptModules modules;
  std::shared_ptr<BoundedChannel<Job>> handoff;
  std::shared_ptr<Semaphore> plain;
  std::size_t runners = 1;
  // Set by start_runners, before any attempt begins.
  std::shared_ptr<ResultChannel> results;
  scheduler::RunHooks hooks;
  // Set by stop(): no job begins any more.
  std::atomic<bool> stopped{false};
  // A moving average of how long the last attempts ran, in nanoseconds;
  // starts as slow, so nothing is claimed ahead until quick attempts are seen.
  std::atomic<std::int64_t> recent_ns{kQuickAttemptNs * 1000};

  // Guards threads, live and closing.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RunnerThread> threads;
  std::size_t live = 0;  // runner threads that have not ended
  bool closing = false;  // join has begun: no runner starts any more

  // Declared last: stopped (its thread joined) before the rest goes.
  std::unique_ptr<RunnerWatch> watch;
};

namespace {

// Stops a watch thread, giving the interpreter lock up meanwhile when this
// thread holds it: a watch takes it to ask overrunning attempts to stop.
template <class Watch>
void stop_watch(Watch& watch) {
  if (!interpreter_ending() && PyGILState_Check()) {
    AllowThreads released;
    watch.stop();
  } else {
    watch.stop();
  }
}

void serve(std::shared_ptr<NativePool::Shared> s, std::shared_ptr<std::atomic<bool>> ended);

// A job the pool will not begin: to the owner when it settles such jobs
// itself, else reported so that the scheduler retries it. Call without the
// interpreter lock.
void give_back(NativePool::Shared& s, const Job& job) {
  if (s.hooks.unstarted) {
    s.hooks.unstarted(job);
    return;
  }
  send_blocking(*s.results, result::Failure{job.id, job.task_name, "worker pool stopped before the job ran",
                                            job.retry_count, job.max_retries, 0, true, false});
}

// Starts one runner thread; false once the pool is closing or when the
// system refuses a thread.
bool start_runner(const std::shared_ptr<NativePool::Shared>& s) {
  std::lock_guard lock(s->mutex);
  if (s->closing) return false;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    s->threads.push_back({std::thread(serve, s, ended), ended});
  } catch (const std::system_error& e) {
    KESTAL_ERROR(kTarget, "[kestal] could not start a runner thread: {}", e.what());
    return false;
  }
  ++s->live;
  return true;
}

// One runner: takes plain jobs from the hand-off until it closes, runs each
// in this thread and reports it, unless the watch answered the attempt first.
void serve(std::shared_ptr<NativePool::Shared> s, std::shared_ptr<std::atomic<bool>> ended) {
  const unsigned long ident = PyThread_get_thread_ident();
  RunnerWatch& watch = *s->watch;
  const auto id = watch.enrol(ident);
  const TaskRefs refs{s->config.registry.get(), s->config.retry_filters.get(), s->config.worker_steps.get(),
                      s->modules.cloudpickle.get(), s->modules.context.get()};
  bool left = false;
  {
    // Python sees the runner as one thread from its first attempt to its end:
    // one thread state, each attempt in a context of its own (run_native_task).
    // The state goes at the end of this block, before the runner counts as
    // ended: joining an ended runner never waits for the interpreter lock.
    KeptThreadState python;
    for (;;) {
      auto job = s->handoff->recv_for(std::chrono::milliseconds(200));
      if (!job) {
        if (s->handoff->is_closed()) break;
        continue;
      }
      // Not begun once the pool is stopped, nor once its owner has taken it back.
      const bool stopped = s->stopped.load(std::memory_order_acquire);
      if (stopped) give_back(*s, *job);
      if (stopped || (s->hooks.started && !s->hooks.started(*job))) {
        s->plain->release();
        if (s->hooks.room_made) s->hooks.room_made();
        continue;
      }
      const auto started = std::chrono::steady_clock::now();
      watch.begin(id, *job, started);
      python.take();
      scheduler::JobResult r = run_native_task(refs, *job, started);
      const End end = watch.end(id);
      if (end != End::Kept) {
        // A stop asked of this thread and not yet raised must not reach
        // whatever it runs next.
        PyThreadState_SetAsyncExc(ident, nullptr);
        PyErr_Clear();
      }
      python.give_back();
      if (end == End::Kept) {
        const auto took =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
        const std::int64_t was = s->recent_ns.load(std::memory_order_relaxed);
        s->recent_ns.store(was + (took - was) / 8, std::memory_order_relaxed);
        send_blocking(*s->results, std::move(r));
        s->plain->release();
        if (s->hooks.room_made) s->hooks.room_made();
        continue;
      }
      KESTAL_WARN(kTarget, "[kestal] Task {}[{}] ended after its timeout was reported; its result is dropped",
                  escaped(job->task_name), job->id);
      if (end == End::Resume) {
        // It takes back the place it held, which nobody filled.
        s->plain->release();
        if (s->hooks.room_made) s->hooks.room_made();
        continue;
      }
      left = true;  // another runner serves in its place
      break;
    }
  }
  if (!left) watch.withdraw(id);
  ended->store(true, std::memory_order_release);
  {
    std::lock_guard lock(s->mutex);
    --s->live;
  }
  s->changed.notify_all();
}

// On the watch thread: the attempt is reported as timed out, its runner is
// replaced (or its place left empty at the bound), and the stuck thread is
// asked to stop.
void on_overrun(NativePool::Shared& s, RunnerWatch::Overrun o) {
  KESTAL_WARN(kTarget, "[kestal] Task {}[{}] exceeded its {}ms timeout; its runner thread is abandoned",
              escaped(o.failure.task_name), o.failure.job_id, o.timeout_ms);
  // The stuck thread is asked to stop before the timeout is reported, so
  // whoever sees the job timed out never sees its task finish normally.
  if (!interpreter_ending()) {
    WithGil gil;
    // Checked with the lock held: a runner decides it came back with the lock
    // held too, so a thread that has moved on is never interrupted.
    if (s.watch->stuck(o.runner)) PyThreadState_SetAsyncExc(static_cast<unsigned long>(o.tag), PyExc_TimeoutError);
  }
  // Waits for room like any runner, but not past the end of the run: the
  // thread ending it may be the one that drains the channel.
  send_blocking(*s.results, scheduler::JobResult(std::move(o.failure)), [&] { return s.watch->stopping(); });
  if (o.replace) {
    auto self = s.weak_from_this().lock();
    if (self && start_runner(self)) {
      s.plain->release();
      if (s.hooks.room_made) s.hooks.room_made();
    } else
      s.watch->replacement_failed();
  }
  if (const auto c = s.watch->counts(); c.empty_places > 0) {
    KESTAL_ERROR(kTarget,
                 "[kestal] {} runner threads are stuck in tasks past their deadline; this worker runs {} of its {} "
                 "runners until one comes back",
                 c.stuck, s.runners - std::min(s.runners, c.empty_places), s.runners);
  }
}

// On the coroutine watch thread: the executor is asked to cancel the
// coroutine, then the attempt is reported as timed out.
void on_coroutine_overrun(NativePool::Shared& s, scheduler::HandedAttempts::Overrun o) {
  result::Failure& f = o.failure;
  const bool cancels = static_cast<bool>(s.config.cancel_overrun);
  KESTAL_WARN(kTarget, "[kestal] Task {}[{}] exceeded its {}ms timeout{}", escaped(f.task_name), f.job_id,
              o.timeout_ms,
              cancels ? "; its coroutine is cancelled" : "");
  if (cancels && !interpreter_ending()) {
    WithGil gil;
    Ref done = Ref::steal(calling_python([&] {
      return PyObject_CallFunction(s.config.cancel_overrun.get(), "s#", f.job_id.data(),
                                   static_cast<Py_ssize_t>(f.job_id.size()));
    }));
    if (!done) {
      KESTAL_WARN(kTarget, "[kestal] could not cancel task {}[{}]: {}", escaped(f.task_name), f.job_id,
                  escaped(fetch_error_display()));
    }
  }
  send_blocking(*s.results, scheduler::JobResult(std::move(f)), [&] { return s.config.handed->stopping(); });
}

}  // namespace

std::shared_ptr<NativePool> NativePool::create(NativePoolConfig config) {
  // The Python references go with the interpreter lock, whichever thread
  // drops the last share; after finalisation they are left alone.
  auto release = [](Shared* s) {
    if (interpreter_ending()) return;
    if (s->watch) stop_watch(*s->watch);
    if (s->config.handed) stop_watch(*s->config.handed);
    WithGil gil;
    delete s;
  };
  const std::size_t plain = config.plain_permits == 0 ? 1 : config.plain_permits;
  const std::size_t async = config.async_permits == 0 ? 1 : config.async_permits;
  std::shared_ptr<Shared> shared(new Shared, release);
  Shared* raw = shared.get();
  shared->config = std::move(config);
  shared->modules = AttemptModules::find();
  if (!shared->config.handed) shared->config.handed = std::make_shared<scheduler::HandedAttempts>();
  shared->runners = plain;
  shared->plain = std::make_shared<Semaphore>(plain);
  shared->handoff = std::make_shared<BoundedChannel<Job>>(plain);
  // As many fresh runners may stand in for stuck ones as the pool has runners.
  shared->watch = std::make_unique<RunnerWatch>(plain, [raw](RunnerWatch::Overrun o) { on_overrun(*raw, std::move(o)); });
  auto pool = std::shared_ptr<NativePool>(new NativePool(shared));
  pool->plain_ = shared->plain;
  pool->async_ = std::make_shared<Semaphore>(async);
  pool->handoff_ = shared->handoff;
  return pool;
}

NativePool::~NativePool() {
  // Runners still running are left to finish on their own; they hold their
  // own shares of everything they touch. The watches end with the pool.
  stop_watch(*shared_->watch);
  stop_watch(*shared_->config.handed);
  std::lock_guard lock(shared_->mutex);
  shared_->closing = true;
  for (auto& t : shared_->threads)
    if (t.thread.joinable()) t.thread.detach();
  shared_->threads.clear();
}

void NativePool::start_runners(std::shared_ptr<ResultChannel> results) {
  shared_->results = std::move(results);
  shared_->config.handed->watch(
      [raw = shared_.get()](scheduler::HandedAttempts::Overrun o) { on_coroutine_overrun(*raw, std::move(o)); });
  for (std::size_t i = 0; i < shared_->runners; ++i)
    if (!start_runner(shared_)) break;
}

NativePool::Health NativePool::health() const {
  const auto c = shared_->watch->counts();
  return {c.stuck, shared_->runners - std::min(shared_->runners, c.empty_places)};
}

bool NativePool::is_async(const std::string& task_name) {
  if (auto it = kinds_.find(task_name); it != kinds_.end()) return it->second;
  bool coroutine = false;
  {
    WithGil gil;
    // The same resolution as the run itself, so a coroutine function reached
    // through the "__main__." fallback is still awaited.
    Ref fn = resolve_callable(shared_->config.registry.get(), task_name);
    if (fn) {
      Ref marker = Ref::steal(PyObject_GetAttrString(fn.get(), "_kestal_is_async"));
      coroutine = marker && marker.get() == Py_True;
    }
    PyErr_Clear();
  }
  kinds_.emplace(task_name, coroutine);
  return coroutine;
}

void NativePool::submit_async(const Job& job, ResultChannel& results) {
  std::optional<std::string> failed;
  const NativePoolConfig& c = shared_->config;
  // The attempt's clock starts as the executor is handed the job.
  const auto ticket = c.handed->begin(job, std::chrono::steady_clock::now());
  {
    // Declared first, so that the references below are dropped with the lock held.
    WithGil gil;
    Ref payload = Ref::steal(payload_object(job.payload));
    // The attempt is over once its permit is back, whoever gives it back.
    auto done = [handed = std::weak_ptr<scheduler::HandedAttempts>(c.handed), id = job.id, ticket] {
      if (auto h = handed.lock()) h->end(id, ticket);
    };
    Ref permit = payload ? Ref::steal(new_job_permit(c.permit_type.get(), async_, 1, std::move(done))) : Ref();
    if (!permit) {
      async_->release();
      c.handed->end(job.id, ticket);
      failed = fetch_error_display();
    } else {
      Ref done_call = Ref::steal(calling_python([&] {
        return PyObject_CallMethod(c.executor.get(), "submit_job", "s#s#OiiNO", job.id.data(),
                                   static_cast<Py_ssize_t>(job.id.size()), job.task_name.data(),
                                   static_cast<Py_ssize_t>(job.task_name.size()), payload.get(), job.retry_count,
                                   job.max_retries, to_str(job.queue), permit.get());
      }));
      if (!done_call) failed = fetch_error_display();
    }
  }
  if (!failed) return;
  KESTAL_ERROR(kTarget, "[kestal] Failed to submit async task {}[{}]: {}", escaped(job.task_name), job.id,
               escaped(*failed));
  // Sent without the interpreter lock: the result loop needs it to drain.
  send_blocking(results, result::Failure{job.id, job.task_name, "async submit error: " + *failed, job.retry_count,
                                         job.max_retries, 0, true, false});
}

void NativePool::run(scheduler::WorkerChannel& jobs, std::shared_ptr<ResultChannel> results,
                     const scheduler::RunHooks& hooks) {
  shared_->hooks = hooks;
  start_runners(results);
  for (;;) {
    // Counted as waiting from the moment it leaves the channel, so that room()
    // never misses it on its way to a runner.
    auto job = jobs.recv_for(std::chrono::milliseconds(100), [&] { waiting_.store(1, std::memory_order_release); });
    if (!job) {
      if (jobs.is_closed() && jobs.size() == 0) break;
      continue;
    }
    if (shared_->stopped.load(std::memory_order_acquire)) {
      waiting_.store(0, std::memory_order_release);
      give_back(*shared_, *job);
      continue;
    }
    if (hooks.room_made) hooks.room_made();
    if (is_async(job->task_name)) {
      if (!async_->acquire()) {
        waiting_.store(0, std::memory_order_release);
        give_back(*shared_, *job);
        break;
      }
      waiting_.store(0, std::memory_order_release);
      // Handed to the executor, the coroutine starts at once; not one its
      // owner has taken back.
      if (hooks.started && !hooks.started(*job)) {
        async_->release();
        continue;
      }
      submit_async(*job, *results);
      continue;
    }
    if (!plain_->acquire()) {
      waiting_.store(0, std::memory_order_release);
      give_back(*shared_, *job);
      break;
    }
    waiting_.store(0, std::memory_order_release);
    handoff_->try_send(std::move(*job));  // a permit guarantees room
  }
  handoff_->close();
}

std::optional<std::size_t> NativePool::room() const {
  // A job goes from waiting to holding a permit: read in that order, it is
  // counted at least once.
  const std::size_t held = waiting_.load(std::memory_order_acquire);
  std::size_t free = plain_->available();
  // Quick attempts: a job claimed for a busy runner starts within moments.
  if (shared_->recent_ns.load(std::memory_order_relaxed) < kQuickAttemptNs) free += shared_->runners - std::min(free, shared_->runners);
  if (shared_->config.coroutine_tasks) free += async_->available();
  return free > held ? free - held : 0;
}

void NativePool::stop() { shared_->stopped.store(true, std::memory_order_release); }

void NativePool::abandon() {
  plain_->abandon();
  async_->abandon();
  handoff_->close();
  shared_->watch->request_stop();
  shared_->config.handed->request_stop();
}

void NativePool::join(std::chrono::milliseconds bound) {
  handoff_->close();
  stop_watch(*shared_->watch);
  stop_watch(*shared_->config.handed);
  std::vector<RunnerThread> threads;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->closing = true;
    // Runners stuck past their deadline are not waited for.
    shared_->changed.wait_for(lock, bound, [&] { return shared_->live <= shared_->watch->counts().stuck; });
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) {
    if (!t.thread.joinable()) continue;
    if (t.ended->load(std::memory_order_acquire))
      t.thread.join();
    else
      t.thread.detach();
  }
}

}  // namespace kestal::py::worker
