// When a failed job runs again: an explicit per-attempt delay when the task
// lists one, else capped exponential backoff with full jitter.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kestal {

struct RetryBackoff {
  std::optional<std::vector<std::int64_t>> delays_ms;  // delay before retry 0, 1, 2, ...
  std::int64_t base_ms = 1000;
  std::int64_t max_ms = 300000;
};

// Uniform unsigned 64-bit values.
using RandomDraw = std::function<std::uint64_t()>;

// The next run time for a failure handled at `attempt` (the job's retry count
// before this retry). Explicit delays are used exactly; otherwise the delay is
// uniform over 0..min(base * 2^min(attempt, 30), max). A delay below 1 ms
// returns `now` without drawing. All sums saturate.
std::int64_t retry_delay(const RetryBackoff& backoff, std::int32_t attempt, std::int64_t now,
                         const RandomDraw& draw);
// The same with the process clock and random source.
std::int64_t retry_delay(const RetryBackoff& backoff, std::int32_t attempt);

}  // namespace kestal
