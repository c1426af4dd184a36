/*
 * Carries stop and wake requests to a waiting loop and works out its next interval. Raising sets a
 * flag under the mutex, so repeated raises merge into one; wait() clears just the flag it reports,
 * and the other stays pending for the next call.
 */
#include "kestal/scheduler/loop_signals.hpp"

#include <algorithm>
#include <array>

namespace kestal::scheduler {

std::chrono::nanoseconds loop_base_interval(std::chrono::milliseconds poll_interval) {
  // Zero would stay zero however often it is doubled, hence the floor of 1 ms.
  return std::max<std::chrono::nanoseconds>(poll_interval, std::chrono::milliseconds(1));
}

std::chrono::nanoseconds next_loop_interval(std::chrono::nanoseconds current, std::chrono::nanoseconds base,
                                            bool worked) {
  constexpr std::chrono::nanoseconds kIdleCap = std::chrono::milliseconds(200);
  if (worked) return base;
  // From a 50 ms base, idle passes give 100, then 200 and stay there; testing the cap first keeps
  // the doubling from overflowing.
  return current >= kIdleCap ? kIdleCap : std::min(current * 2, kIdleCap);
}

void LoopSignals::raise_stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void LoopSignals::raise_wake() {
  {
    std::lock_guard lock(mutex_);
    wake_ = true;
  }
  changed_.notify_all();
}

bool LoopSignals::stop_pending() const {
  std::lock_guard lock(mutex_);
  return stop_;
}

bool LoopSignals::wake_pending() const {
  std::lock_guard lock(mutex_);
  return wake_;
}

Woken LoopSignals::wait(std::chrono::nanoseconds interval, const std::function<std::uint64_t()>& draw) {
  const auto deadline = std::chrono::steady_clock::now() + interval;
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return stop_ || wake_; });
  const bool timer = std::chrono::steady_clock::now() >= deadline;
  const std::array<bool, 3> ready = {stop_, wake_, timer};
  // A varying start keeps one constantly raised flag from starving the rest: a draw of 4 tries
  // wake, then timer, then stop.
  const std::size_t start = static_cast<std::size_t>(draw() % 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t k = (start + i) % 3;
    if (!ready[k]) continue;
    if (k == 0) {
      stop_ = false;
      return Woken::Stop;
    }
    if (k == 1) {
      wake_ = false;
      return Woken::Wake;
    }
    return Woken::Timer;
  }
  // Unreachable: the wait returns only with a permit pending or past the deadline.
  return Woken::Timer;
}

}  // namespace kestal::scheduler
