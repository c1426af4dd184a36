// When a dead child may be started again. A child that fails to start, or
// dies soon after it started, waits longer before each further attempt
// (doubling from `base` up to `cap`); one that stayed up for `stable`, or
// that the pool killed itself, starts again at once. Not thread-safe: the
// pool's main routine owns it.
#pragma once

#include <chrono>
#include <cstdint>

namespace kestal::prefork {

class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartBackoff(std::chrono::milliseconds base = std::chrono::milliseconds(100),
                          std::chrono::milliseconds cap = std::chrono::milliseconds(30000),
                          std::chrono::milliseconds stable = std::chrono::milliseconds(10000))
      : base_(base), cap_(cap), stable_(stable) {}

  // Whether a start may be tried at `now`.
  bool due(Clock::time_point now) const { return now >= next_; }
  // A start failed at `now`.
  void failed(Clock::time_point now);
  // A start succeeded at `now`.
  void started(Clock::time_point now) { started_at_ = now; }
  // The child died at `now`; an early death counts as a failed start.
  void died(Clock::time_point now);
  // The pool killed the child at `now` (its job overran): no failure of the
  // child's, so it starts again at once and its history stands.
  void killed(Clock::time_point now) { next_ = now; }
  // The pause the next failure would impose.
  std::chrono::milliseconds next_pause() const;
  std::uint32_t failures() const { return failures_; }
  Clock::time_point next_try() const { return next_; }

 private:
  std::chrono::milliseconds base_, cap_, stable_;
  std::uint32_t failures_ = 0;
  Clock::time_point next_{};
  Clock::time_point started_at_{};
};

}  // namespace kestal::prefork
