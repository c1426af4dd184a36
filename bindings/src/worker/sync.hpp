// The two synchronisation pieces the worker's pool shares with Python: a
// counting semaphore (permits of the plain and the coroutine jobs) and the
// result channel with a blocking send for the producers that may wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "kestal/common/bounded_channel.hpp"
#include "kestal/scheduler/job_result.hpp"
#include "kestal/scheduler/task_runner.hpp"

namespace kestal::py::worker {

using scheduler::ResultChannel;

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}

  // Waits for one permit; false when the semaphore was abandoned first.
  bool acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_ || available_ > 0; });
    if (abandoned_) return false;
    --available_;
    return true;
  }
  void release(std::size_t n = 1) {
    {
      std::lock_guard lock(mutex_);
      available_ += n;
    }
    changed_.notify_all();
  }
  // Wakes every waiter with a refusal, now and for good (the run is ending).
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
    }
    changed_.notify_all();
  }
  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

 private:
  // Guards available_ and abandoned_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t available_;
  bool abandoned_ = false;
};

// Sends, waiting for room until `give_up` answers true (asked between waits
// of a few milliseconds); a closed channel drops the value. A sender wakes as
// soon as the receiver takes a value. Call it without the interpreter lock:
// the receiver takes the lock between its waits.
template <class GiveUp>
void send_blocking(ResultChannel& channel, scheduler::JobResult value, GiveUp give_up) {
  for (;;) {
    if (channel.send_for(value, std::chrono::milliseconds(5)) != SendStatus::Full || give_up()) return;
  }
}

// As above, waiting for room without a time limit.
inline void send_blocking(ResultChannel& channel, scheduler::JobResult value) {
  send_blocking(channel, std::move(value), [] { return false; });
}

}  // namespace kestal::py::worker
