// Wall-clock time in whole milliseconds since the Unix epoch, and the
// monotonic deadlines and durations of attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kestal {

using MonoTime = std::chrono::steady_clock::time_point;

// 0 when the clock reads before the epoch, INT64_MAX when it does not fit.
std::int64_t now_ms();

// The monotonic instant `timeout_ms` after `start`: none for a timeout below
// 1 ms (no deadline) or one past the clock's range.
std::optional<MonoTime> deadline_after(MonoTime start, std::int64_t timeout_ms);

// Nanoseconds from `since` to now: 0 when the clock reads earlier,
// INT64_MAX when it does not fit.
std::int64_t elapsed_ns(MonoTime since);

}  // namespace kestal
