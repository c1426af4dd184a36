#include "kestal/rules/cron.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <date/tz.h>
#include <fmt/format.h>

#include "kestal/common/clock.hpp"
#include "kestal/rules/cron_expr.hpp"

namespace kestal {
namespace {

// Instants the date library handles comfortably: years 1 to 9999.
constexpr std::int64_t kMinSeconds = -62135596800;
constexpr std::int64_t kMaxSeconds = 253402300799;
// No schedule reaches past its last year; segments beyond it need no search.
constexpr std::int64_t kSearchEnd = 4102444800 + 2 * 86400;  // 2100-01-03T00:00:00Z

std::int64_t floor_seconds(std::int64_t ms) {
  std::int64_t s = ms / 1000;
  if (ms % 1000 < 0) --s;
  return s;
}

// First whole second strictly after `after_ms`, falling back to the clock
// when `after_ms` lies outside the range the calendar maths handles.
std::int64_t search_start(std::int64_t after_ms) {
  std::int64_t s = floor_seconds(after_ms);
  if (s < kMinSeconds || s > kMaxSeconds) s = floor_seconds(now_ms());
  return s + 1;
}

Result<CronSchedule> parse(std::string_view expr) {
  auto schedule = parse_cron(expr);
  if (!schedule) return std::unexpected(CoreError::config(fmt::format("invalid cron expression '{}': {}", expr, schedule.error())));
  return *schedule;
}

CoreError no_next_run(std::string_view expr) { return CoreError::config(fmt::format("no next run time for '{}'", expr)); }

// Walks the zone's spans of constant offset: within one span a local reading
// maps to exactly one instant, so the earliest matching local reading at or
// after the span's start is the span's earliest occurrence.
std::optional<std::int64_t> next_in_zone(const CronSchedule& s, std::int64_t start, const date::time_zone& tz) {
  while (start < kSearchEnd) {
    const auto info = tz.get_info(date::sys_seconds{std::chrono::seconds{start}});
    const std::int64_t offset = info.offset.count();
    const std::int64_t end = info.end.time_since_epoch().count();
    const std::int64_t local_from = start + offset;
    std::int64_t local = 0;
    if (next_matching_second(s, local_from, local)) {
      if (local - offset < end) return local - offset;
    } else {
      // Nothing matches from this reading on; only a later span whose clock
      // was set back before it can still hold an occurrence.
      if (end >= kSearchEnd) return std::nullopt;
      const auto next = tz.get_info(date::sys_seconds{std::chrono::seconds{end}});
      if (end + next.offset.count() >= local_from) return std::nullopt;
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> next_cron_run(std::string_view expr, std::int64_t after_ms) {
  auto schedule = parse(expr);
  if (!schedule) return std::unexpected(schedule.error());
  std::int64_t next = 0;
  if (!next_matching_second(*schedule, search_start(after_ms), next)) return std::unexpected(no_next_run(expr));
  return next * 1000;
}

Result<std::int64_t> next_cron_run_in_tz(std::string_view expr, std::int64_t after_ms, std::string_view zone) {
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    tz = nullptr;
  }
  if (tz == nullptr) return std::unexpected(CoreError::config(fmt::format("invalid timezone '{}'", zone)));
  auto schedule = parse(expr);
  if (!schedule) return std::unexpected(schedule.error());
  std::optional<std::int64_t> next;
  try {
    next = next_in_zone(*schedule, search_start(after_ms), *tz);
  } catch (const std::exception&) {
    next.reset();
  }
  if (!next) return std::unexpected(no_next_run(expr));
  return *next * 1000;
}

}  // namespace kestal
