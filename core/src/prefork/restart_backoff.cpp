#include "kestal/prefork/restart_backoff.hpp"

#include <algorithm>

namespace kestal::prefork {

std::chrono::milliseconds RestartBackoff::next_pause() const {
  // Doubling stops at the cap; the shift is bounded so it cannot overflow.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures_, 20);
  const auto pause = base_ * (std::int64_t{1} << doublings);
  return std::min(pause, cap_);
}

void RestartBackoff::failed(Clock::time_point now) {
  next_ = now + next_pause();
  if (failures_ < UINT32_MAX) ++failures_;
}

void RestartBackoff::died(Clock::time_point now) {
  if (now - started_at_ >= stable_) {
    failures_ = 0;
    next_ = now;
    return;
  }
  failed(now);
}

}  // namespace kestal::prefork
