// Wall-clock time in whole milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace kestal {

// 0 when the clock reads before the epoch, INT64_MAX when it does not fit.
std::int64_t now_ms();

}  // namespace kestal
