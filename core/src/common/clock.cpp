/*
 * Reads the system and steady clocks as plain integers and checks the arithmetic, so that a value
 * outside its range is clamped or reported as no deadline instead of wrapping.
 */
#include "kestal/common/clock.hpp"

#include <limits>

namespace kestal {

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since).count();
  // Just the part below one second is converted to nanoseconds, so this step stays small whatever
  // the date.
  const auto nanos = duration_cast<nanoseconds>(since - seconds(secs)).count();
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(nanos / 1'000'000), &ms))
    return std::numeric_limits<std::int64_t>::max();
  return ms;
}

std::optional<MonoTime> deadline_after(MonoTime start, std::int64_t timeout_ms) {
  if (timeout_ms < 1) return std::nullopt;
  using Rep = MonoTime::duration::rep;
  // The timeout in clock ticks, and the room left before the clock's end.
  constexpr Rep kTicksPerMs = std::chrono::duration_cast<MonoTime::duration>(std::chrono::milliseconds(1)).count();
  const Rep at = start.time_since_epoch().count();
  // For a negative start, max - at would itself overflow, so the room is capped at the largest
  // tick count.
  const Rep room = at < 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::max() - at;
  if (timeout_ms > room / kTicksPerMs) return std::nullopt;
  return start + MonoTime::duration(static_cast<Rep>(timeout_ms) * kTicksPerMs);
}

std::int64_t elapsed_ns(MonoTime since) {
  const auto d = std::chrono::steady_clock::now() - since;
  // A start later than now counts as no time passed.
  if (d.count() <= 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(ns);
}

}  // namespace kestal
