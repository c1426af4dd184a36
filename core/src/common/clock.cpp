#include "kestal/common/clock.hpp"

#include <chrono>
#include <limits>

namespace kestal {

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since).count();
  const auto nanos = duration_cast<nanoseconds>(since - seconds(secs)).count();
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(nanos / 1'000'000), &ms))
    return std::numeric_limits<std::int64_t>::max();
  return ms;
}

}  // namespace kestal
