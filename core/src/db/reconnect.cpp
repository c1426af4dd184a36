/*
 * Decides when a store that failed may be tried again, and can log when an outage starts and ends.
 * While the store is up, begin lets callers through; once it is down, begin admits one probe at a
 * time, after the pause worked out by ReconnectBackoff. The caller hands its Attempt back to
 * succeeded or failed, which free the probe slot and end or extend the outage.
 */
#include "kestal/db/reconnect.hpp"

#include <algorithm>

#include "kestal/common/log.hpp"
#include "kestal/common/random.hpp"

namespace kestal::db {

namespace {
constexpr const char* kTarget = "kestal_core::storage";
}  // namespace

// Doubles the base for each failure after the first, up to the cap, then draws from the upper half
// of that span. With base 100 ms, cap 5000 ms and 4 failures, the span is 800 ms and the pause 400
// to 800 ms.
std::chrono::milliseconds ReconnectBackoff::pause(std::uint32_t failures, std::uint64_t random) const {
  if (failures == 0) return std::chrono::milliseconds(0);
  // 2^20 times any sane base is far past any cap: the shift cannot overflow.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 1, 20);
  const std::int64_t span = std::min<std::int64_t>(base.count() << doublings, cap.count());
  if (span <= 0) return std::chrono::milliseconds(0);
  const std::int64_t half = span / 2;
  const auto extra = static_cast<std::int64_t>(random % static_cast<std::uint64_t>(span - half + 1));
  return std::chrono::milliseconds(half + extra);
}

OutageGate::OutageGate(std::string store, ReconnectBackoff backoff, Draw draw)
    : store_(std::move(store)), backoff_(backoff), draw_(draw ? std::move(draw) : Draw([] { return random_u64(); })) {}

OutageGate::Attempt OutageGate::begin(Clock::time_point now) {
  if (!down()) return Attempt::Open;
  if (probing_ || now < next_) return Attempt::Refused;
  probing_ = true;
  return Attempt::Probe;
}

void OutageGate::succeeded(Attempt attempt, Clock::time_point now) {
  if (attempt == Attempt::Probe) probing_ = false;
  if (!down()) return;
  if (reported_) {
    const double seconds = std::chrono::duration<double>(now - down_since_).count();
    KESTAL_INFO(kTarget, "{} reachable again after {:.1f} s ({} failed attempts)", store_, seconds, failures_);
  }
  failures_ = 0;
  reported_ = false;
  cause_.clear();
}

void OutageGate::failed(Attempt attempt, Clock::time_point now, std::string cause) {
  const bool probe = attempt == Attempt::Probe;
  if (probe) probing_ = false;
  // An attempt that began while the store was still up, and failed after
  // another had already found it down, is the same outage again.
  if (!probe && down()) return;
  if (!down()) {
    down_since_ = now;
    if (announce_) {
      KESTAL_WARN(kTarget, "{} cannot be reached; reconnecting with backoff: {}", store_, cause);
      reported_ = true;
    }
  }
  // Stops at the maximum: wrapping to 0 would make the pause zero.
  if (failures_ < UINT32_MAX) ++failures_;
  next_ = now + backoff_.pause(failures_, draw_());
  cause_ = std::move(cause);
}

}  // namespace kestal::db
