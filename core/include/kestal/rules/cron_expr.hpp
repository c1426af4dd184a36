// The cron dialect of periodic tasks: six or seven fields (seconds, minutes,
// hours, days of the month, months, days of the week, optional years),
// English month and weekday names, and "@" shorthands.
//
// Field syntax: "*" or "?" (any), a value, a range "a-b", a step "*/n",
// "a-b/n" or "a/n" (from a to the field's end), and comma-separated lists of
// these. Days of the week run 0-7 with both 0 and 7 meaning Sunday, so a
// range may end on Sunday by either ("fri-sun", "5-0"). A day
// matches only when both the day-of-month and the day-of-week fields accept it.
// Years run 1970-2099.
#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // 1..31
  std::bitset<13> months;         // 1..12
  std::bitset<7> days_of_week;    // 0 = Sunday
  std::bitset<130> years;         // index = year - kFirstYear

  static constexpr int kFirstYear = 1970;
  static constexpr int kLastYear = 2099;
};

// Parses an expression; an invalid one is CoreError::Config, "invalid cron
// expression '<expr>': <reason>".
Result<CronSchedule> parse_cron(std::string_view expr);

// Broken-down local (or UTC) wall-clock time, whole seconds.
struct CivilTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Seconds since 1970-01-01T00:00:00 of the wall-clock reading (no zone).
std::int64_t civil_to_seconds(const CivilTime& t);
CivilTime seconds_to_civil(std::int64_t s);

// The earliest wall-clock second at or after `from` (seconds of a wall-clock
// reading, as civil_to_seconds gives) that the schedule accepts, or false.
bool next_matching_second(const CronSchedule& schedule, std::int64_t from, std::int64_t& out);

}  // namespace kestal
