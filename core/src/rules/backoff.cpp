#include "kestal/rules/backoff.hpp"

#include <algorithm>

#include "kestal/common/clock.hpp"
#include "kestal/common/random.hpp"
#include "kestal/common/saturating.hpp"

namespace kestal {

std::int64_t retry_delay(const RetryBackoff& backoff, std::int32_t attempt, std::int64_t now,
                         const RandomDraw& draw) {
  if (backoff.delays_ms && attempt >= 0 && static_cast<std::size_t>(attempt) < backoff.delays_ms->size())
    return sat_add(now, (*backoff.delays_ms)[static_cast<std::size_t>(attempt)]);

  // The exponent stops at 30, and a negative attempt counts as the first.
  const int k = std::clamp<std::int32_t>(attempt, 0, 30);
  std::int64_t d = sat_mul(backoff.base_ms, std::int64_t{1} << k);
  d = std::min(d, backoff.max_ms);
  if (d < 1) return now;
  // d + 1 cannot overflow in unsigned, and the remainder is at most d.
  const std::uint64_t span = static_cast<std::uint64_t>(d) + 1;
  const auto offset = static_cast<std::int64_t>(draw() % span);
  return sat_add(now, offset);
}

std::int64_t retry_delay(const RetryBackoff& backoff, std::int32_t attempt) {
  return retry_delay(backoff, attempt, now_ms(), [] { return random_u64(); });
}

}  // namespace kestal
