/*
 * Decides when a queue that stays slow should shed a job. State carries over between calls: a wait
 * above target must last one interval before the first drop, and later drops come closer together
 * as the count grows.
 */
#include "kestal/scheduler/codel.hpp"

#include <cmath>
#include <limits>

#include "kestal/common/saturating.hpp"

namespace kestal::scheduler {

// An interval of 100 gives 100 at count 1 and 50 at count 4.
std::int64_t codel_drop_spacing(std::int64_t interval_ms, std::uint32_t count) {
  const double spacing = static_cast<double>(interval_ms) / std::sqrt(static_cast<double>(count));
  // A count of 0 divides by zero (infinity) and a huge interval may not fit:
  // both stay within range, and anything below 2 is 1.
  if (!(spacing < 9.2e18)) return std::numeric_limits<std::int64_t>::max();
  const auto whole = static_cast<std::int64_t>(spacing);
  return whole < 2 ? 1 : whole;
}

std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at) {
  const std::int64_t s = sat_sub(now, scheduled_at);
  return s < 0 ? 0 : s;
}

bool codel_should_shed(CodelState& st, const CodelConfig& cfg, std::int64_t sojourn, std::int64_t now) {
  if (sojourn < cfg.target_ms) {
    st.first_above_ms = 0;
    st.dropping = false;
    return false;
  }
  // Zero means no wait above target is being timed.
  if (st.first_above_ms == 0) {
    st.first_above_ms = sat_add(now, cfg.interval_ms);
    return false;
  }
  if (now < st.first_above_ms) return false;
  if (!st.dropping) {
    st.dropping = true;
    const bool recent = sat_sub(now, st.drop_next_ms) < sat_mul(8, cfg.interval_ms);
    // Overload that soon returns resumes near its old pace: a count of 5 restarts at 3, so an
    // interval of 100 gives 57.
    st.count = (st.count >= 3 && recent) ? st.count - 2 : 1;
    st.drop_next_ms = sat_add(now, codel_drop_spacing(cfg.interval_ms, st.count));
    return true;
  }
  if (now < st.drop_next_ms) return false;
  if (st.count < std::numeric_limits<std::uint32_t>::max()) ++st.count;
  st.drop_next_ms = sat_add(now, codel_drop_spacing(cfg.interval_ms, st.count));
  return true;
}

}  // namespace kestal::scheduler
