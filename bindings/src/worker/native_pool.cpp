#include "worker/native_pool.hpp"

#include <utility>

#include "kestal/common/log.hpp"
#include "worker/native_task.hpp"
#include "worker/python_calls.hpp"
#include "worker/result_sender.hpp"

namespace kestal::py::worker {

namespace {
constexpr std::string_view kTarget = "_kestal::native_async::pool";
namespace result = scheduler::result;
}  // namespace

struct NativePool::Shared {
  NativePoolConfig config;
  // Guards live_runners.
  std::mutex mutex;
  std::condition_variable done;
  std::size_t live_runners = 0;
};

std::shared_ptr<NativePool> NativePool::create(NativePoolConfig config) {
  // The Python references go with the interpreter lock, whichever thread
  // drops the last share; after finalisation they are left alone.
  auto release = [](Shared* s) {
    if (!Py_IsInitialized()) return;
    PyGILState_STATE g = PyGILState_Ensure();
    delete s;
    PyGILState_Release(g);
  };
  std::shared_ptr<Shared> shared(new Shared{std::move(config), {}, {}, 0}, release);
  auto pool = std::shared_ptr<NativePool>(new NativePool(shared));
  const NativePoolConfig& c = shared->config;
  pool->plain_ = std::make_shared<Semaphore>(c.plain_permits == 0 ? 1 : c.plain_permits);
  pool->async_ = std::make_shared<Semaphore>(c.async_permits == 0 ? 1 : c.async_permits);
  pool->handoff_ = std::make_shared<BoundedChannel<Job>>(c.plain_permits == 0 ? 1 : c.plain_permits);
  return pool;
}

NativePool::~NativePool() {
  // Runners not joined by now are left to finish on their own; they hold
  // their own shares of everything they touch.
  for (auto& t : runners_)
    if (t.joinable()) t.detach();
}

void NativePool::start_runners(std::shared_ptr<ResultChannel> results) {
  const std::size_t n = shared_->config.plain_permits == 0 ? 1 : shared_->config.plain_permits;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->live_runners = n;
  }
  for (std::size_t i = 0; i < n; ++i) {
    runners_.emplace_back([shared = shared_, handoff = handoff_, plain = plain_, results] {
      const TaskRefs refs{shared->config.registry.get(), shared->config.retry_filters.get(),
                          shared->config.worker_steps.get()};
      for (;;) {
        auto job = handoff->recv_for(std::chrono::milliseconds(200));
        if (!job) {
          if (handoff->is_closed()) break;
          continue;
        }
        const auto started = std::chrono::steady_clock::now();
        PyGILState_STATE g = PyGILState_Ensure();
        scheduler::JobResult r = run_native_task(refs, *job, started);
        PyGILState_Release(g);
        send_blocking(*results, std::move(r));
        plain->release();
      }
      std::lock_guard lock(shared->mutex);
      if (--shared->live_runners == 0) shared->done.notify_all();
    });
  }
}

bool NativePool::is_async(const std::string& task_name) {
  if (auto it = kinds_.find(task_name); it != kinds_.end()) return it->second;
  bool coroutine = false;
  {
    PyGILState_STATE g = PyGILState_Ensure();
    // The same resolution as the run itself, so a coroutine function reached
    // through the "__main__." fallback is still awaited.
    Ref fn = resolve_callable(shared_->config.registry.get(), task_name);
    if (fn) {
      Ref marker = Ref::steal(PyObject_GetAttrString(fn.get(), "_kestal_is_async"));
      coroutine = marker && marker.get() == Py_True;
    }
    PyErr_Clear();
    PyGILState_Release(g);
  }
  kinds_.emplace(task_name, coroutine);
  return coroutine;
}

void NativePool::submit_async(const Job& job, ResultChannel& results) {
  std::optional<std::string> failed;
  {
    PyGILState_STATE g = PyGILState_Ensure();
    const NativePoolConfig& c = shared_->config;
    Ref payload = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(job.payload.data()),
                                                       static_cast<Py_ssize_t>(job.payload.size())));
    Ref permit = payload ? Ref::steal(new_job_permit(c.permit_type.get(), async_, 1)) : Ref();
    if (!permit) {
      async_->release();
      failed = fetch_error_display();
    } else {
      Ref done = Ref::steal(PyObject_CallMethod(
          c.executor.get(), "submit_job", "s#s#OiiNO", job.id.data(), static_cast<Py_ssize_t>(job.id.size()),
          job.task_name.data(), static_cast<Py_ssize_t>(job.task_name.size()), payload.get(), job.retry_count,
          job.max_retries, to_str(job.queue), permit.get()));
      if (!done) failed = fetch_error_display();
    }
    PyGILState_Release(g);
  }
  if (!failed) return;
  KESTAL_ERROR(kTarget, "[kestal] Failed to submit async task {}[{}]: {}", job.task_name, job.id, *failed);
  // Sent without the interpreter lock: the result loop needs it to drain.
  send_blocking(results, result::Failure{job.id, job.task_name, "async submit error: " + *failed, job.retry_count,
                                         job.max_retries, 0, true, false});
}

void NativePool::run(scheduler::WorkerChannel& jobs, std::shared_ptr<ResultChannel> results,
                     const std::function<void()>& took) {
  start_runners(results);
  for (;;) {
    auto job = jobs.recv_for(std::chrono::milliseconds(100));
    if (!job) {
      if (jobs.is_closed() && jobs.size() == 0) break;
      continue;
    }
    took();
    if (stop_.load(std::memory_order_acquire)) {
      // Not run, but not left claimed either: the scheduler retries it.
      send_blocking(*results, result::Failure{job->id, job->task_name, "worker pool stopped before the job ran",
                                              job->retry_count, job->max_retries, 0, true, false});
      continue;
    }
    if (is_async(job->task_name)) {
      if (!async_->acquire()) break;
      submit_async(*job, *results);
      continue;
    }
    if (!plain_->acquire()) break;
    handoff_->try_send(std::move(*job));  // a permit guarantees room
  }
  handoff_->close();
}

void NativePool::abandon() {
  plain_->abandon();
  async_->abandon();
  handoff_->close();
}

void NativePool::join(std::chrono::milliseconds bound) {
  handoff_->close();
  bool all_done = false;
  {
    std::unique_lock lock(shared_->mutex);
    all_done = shared_->done.wait_for(lock, bound, [&] { return shared_->live_runners == 0; });
  }
  for (auto& t : runners_) {
    if (!t.joinable()) continue;
    if (all_done)
      t.join();
    else
      t.detach();
  }
  runners_.clear();
}

}  // namespace kestal::py::worker
