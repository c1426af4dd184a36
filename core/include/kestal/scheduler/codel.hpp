// CoDel admission for one queue: once its jobs have waited longer than the
// target for a whole interval, shed one job per drop spacing, the spacing
// shrinking with the square root of the number of sheds.
#pragma once

#include <cstdint>

#include "kestal/scheduler/config.hpp"

namespace kestal::scheduler {

struct CodelState {
  std::int64_t first_above_ms = 0;  // 0: unset
  std::int64_t drop_next_ms = 0;
  std::uint32_t count = 0;
  bool dropping = false;

  bool operator==(const CodelState&) const = default;
};

// interval / sqrt(count), truncated, at least 1.
std::int64_t codel_drop_spacing(std::int64_t interval_ms, std::uint32_t count);

// The waiting time of a job scheduled at `scheduled_at`, never below 0.
std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at);

// Applies one job of the queue to `state`; true when the job is to be shed.
bool codel_should_shed(CodelState& state, const CodelConfig& config, std::int64_t sojourn, std::int64_t now);

}  // namespace kestal::scheduler
