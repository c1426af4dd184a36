// Next due time of a periodic task's cron expression, in UTC or in an IANA zone.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

// The first occurrence strictly after `after_ms` (ms since the epoch).
// Errors (Config): "invalid cron expression '{}': {}", "no next run time for '{}'".
Result<std::int64_t> next_cron_run(std::string_view expr, std::int64_t after_ms);

// The same with the expression read on the zone's wall clock. An instant is an
// occurrence when its local reading matches, so local times skipped by a
// clock change never occur and repeated ones occur at each of their instants.
// The zone is looked up first: "invalid timezone '{}'" wins over a bad expression.
Result<std::int64_t> next_cron_run_in_tz(std::string_view expr, std::int64_t after_ms,
                                         std::string_view zone);

}  // namespace kestal
