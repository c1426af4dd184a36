// The two notifications the scheduler loop waits on beside its timer: stop and
// wake. Each is a single permit: raising it while nobody waits stores one
// pending signal, and raising it again before the next wait still stores one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace kestal::scheduler {

enum class Woken : unsigned char { Stop, Wake, Timer };

// The loop's base wait: the configured poll interval, but at least 1 ms, so
// that a poll interval of 0 does not run idle passes back to back.
std::chrono::nanoseconds loop_base_interval(std::chrono::milliseconds poll_interval);
// The wait after a pass: the base after a pass that did work, else twice the
// current wait, at most 200 ms.
std::chrono::nanoseconds next_loop_interval(std::chrono::nanoseconds current, std::chrono::nanoseconds base,
                                            bool worked);

class LoopSignals {
 public:
  void raise_stop();
  void raise_wake();

  // Waits until a permit is pending or `interval` has passed. When several
  // of (stop, wake, timer) are ready together, the winner is the first ready
  // one in the rotation that starts at `draw() % 3`, so none is favoured.
  // Only the winner's permit is consumed.
  Woken wait(std::chrono::nanoseconds interval, const std::function<std::uint64_t()>& draw);

  // Whether a permit is pending (tests).
  bool stop_pending() const;
  bool wake_pending() const;

 private:
  // Guards both permits.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool wake_ = false;
};

}  // namespace kestal::scheduler
