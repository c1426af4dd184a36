#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <date/date.h>

#include "kestal/rules/cron.hpp"
#include "kestal/rules/cron_expr.hpp"

namespace kestal {
namespace {

using namespace date::literals;

std::int64_t utc(date::year_month_day ymd, int h, int m, int s, int ms = 0) {
  const auto t = date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{s} +
                 std::chrono::milliseconds{ms};
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct NextCase {
  const char* expr;
  std::int64_t after;
  std::int64_t expected;
};

TEST(CronTest, NextRunInUtcIsStrictlyAfterTheInstant) {
  const std::vector<NextCase> cases = {
      {"0 */5 * * * *", utc(2024_y / 3 / 14, 12, 3, 20, 500), utc(2024_y / 3 / 14, 12, 5, 0)},
      {"0 */5 * * * *", utc(2024_y / 3 / 14, 12, 5, 0), utc(2024_y / 3 / 14, 12, 10, 0)},
      {"0 */5 * * * *", utc(2024_y / 3 / 14, 12, 4, 59, 999), utc(2024_y / 3 / 14, 12, 5, 0)},
      {"* * * * * *", utc(2024_y / 3 / 14, 12, 0, 0), utc(2024_y / 3 / 14, 12, 0, 1)},
      // negative ms floor: -1 is 999 ms into the second before the epoch
      {"* * * * * *", -1, 0},
      {"0 0 0 * * *", -1, utc(1970_y / 1 / 1, 0, 0, 0)},
      {"0 0 0 * * *", 0, utc(1970_y / 1 / 2, 0, 0, 0)},
      // month rollover, leap day, named months and weekdays
      {"0 30 23 31 * *", utc(2024_y / 4 / 1, 0, 0, 0), utc(2024_y / 5 / 31, 23, 30, 0)},
      {"0 0 0 29 feb *", utc(2023_y / 3 / 1, 0, 0, 0), utc(2024_y / 2 / 29, 0, 0, 0)},
      {"0 0 12 * JAN,February Mon", utc(2024_y / 1 / 30, 0, 0, 0), utc(2024_y / 2 / 5, 12, 0, 0)},
      {"0 0 12 * * sunday", utc(2024_y / 3 / 14, 0, 0, 0), utc(2024_y / 3 / 17, 12, 0, 0)},
      {"0 0 12 * * 7", utc(2024_y / 3 / 14, 0, 0, 0), utc(2024_y / 3 / 17, 12, 0, 0)},
      {"0 0 12 * * 0", utc(2024_y / 3 / 14, 0, 0, 0), utc(2024_y / 3 / 17, 12, 0, 0)},
      // a weekday range may end on Sunday, by name or as 0 (Thursday 14 March 2024)
      {"0 0 12 * * fri-sun", utc(2024_y / 3 / 14, 0, 0, 0), utc(2024_y / 3 / 15, 12, 0, 0)},
      {"0 0 12 * * sat-sun", utc(2024_y / 3 / 14, 0, 0, 0), utc(2024_y / 3 / 16, 12, 0, 0)},
      {"0 0 12 * * sat-sun", utc(2024_y / 3 / 16, 13, 0, 0), utc(2024_y / 3 / 17, 12, 0, 0)},
      {"0 0 12 * * 6-0", utc(2024_y / 3 / 17, 13, 0, 0), utc(2024_y / 3 / 23, 12, 0, 0)},
      // day of month and day of week must both match: the next Friday the 13th
      {"0 0 0 13 * fri", utc(2024_y / 1 / 1, 0, 0, 0), utc(2024_y / 9 / 13, 0, 0, 0)},
      // ranges, steps, lists and a year field
      {"10-20/5 0 0 * * *", utc(2024_y / 3 / 14, 0, 0, 12), utc(2024_y / 3 / 14, 0, 0, 15)},
      {"0 7/20 * * * *", utc(2024_y / 3 / 14, 1, 28, 0), utc(2024_y / 3 / 14, 1, 47, 0)},
      {"0 0 0 1 1 * 2030", utc(2024_y / 3 / 14, 0, 0, 0), utc(2030_y / 1 / 1, 0, 0, 0)},
      {"0 0 0 1 1 ? 2025,2027", utc(2025_y / 1 / 1, 0, 0, 0), utc(2027_y / 1 / 1, 0, 0, 0)},
      // past 2038, where a day count times 86400 no longer fits 32 bits
      {"0 0 0 1 1 * 2099", utc(2024_y / 3 / 14, 0, 0, 0), utc(2099_y / 1 / 1, 0, 0, 0)},
      {"0 15 12 * * *", utc(2050_y / 6 / 1, 0, 0, 0), utc(2050_y / 6 / 1, 12, 15, 0)},
      {"59 59 23 31 12 *", utc(2099_y / 6 / 1, 0, 0, 0), utc(2099_y / 12 / 31, 23, 59, 59)},
      // shorthands
      {"@hourly", utc(2024_y / 3 / 14, 12, 0, 0), utc(2024_y / 3 / 14, 13, 0, 0)},
      {"@daily", utc(2024_y / 3 / 14, 12, 0, 0), utc(2024_y / 3 / 15, 0, 0, 0)},
      {"@weekly", utc(2024_y / 3 / 14, 12, 0, 0), utc(2024_y / 3 / 17, 0, 0, 0)},
      {"@monthly", utc(2024_y / 3 / 14, 12, 0, 0), utc(2024_y / 4 / 1, 0, 0, 0)},
      {"@yearly", utc(2024_y / 3 / 14, 12, 0, 0), utc(2025_y / 1 / 1, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    auto got = next_cron_run(c.expr, c.after);
    if (!got) {
      ADD_FAILURE() << c.expr << ": " << got.error().message();
      continue;
    }
    EXPECT_EQ(*got, c.expected) << c.expr << " after " << c.after;
  }
}

TEST(CronTest, ZoneReadsTheExpressionOnTheLocalClock) {
  struct ZoneCase {
    NextCase next;
    const char* zone;
  };
  const char* berlin = "Europe/Berlin";
  const std::vector<ZoneCase> cases = {
      // 09:00 in Berlin is 07:00 UTC in summer (CEST) and 08:00 UTC in winter (CET)
      {{"0 0 9 * * *", utc(2024_y / 7 / 1, 0, 0, 0), utc(2024_y / 7 / 1, 7, 0, 0)}, berlin},
      {{"0 0 9 * * *", utc(2024_y / 1 / 15, 0, 0, 0), utc(2024_y / 1 / 15, 8, 0, 0)}, berlin},
      // across the spring change (31 March 2024, 02:00 CET -> 03:00 CEST)
      {{"0 0 9 * * *", utc(2024_y / 3 / 30, 9, 0, 0), utc(2024_y / 3 / 31, 7, 0, 0)}, berlin},
      // 02:30 does not exist on the spring day: the next one is a day later
      {{"0 30 2 * * *", utc(2024_y / 3 / 30, 12, 0, 0), utc(2024_y / 4 / 1, 0, 30, 0)}, berlin},
      // autumn (27 October 2024, 03:00 CEST -> 02:00 CET): 02:30 happens twice
      {{"0 30 2 * * *", utc(2024_y / 10 / 26, 12, 0, 0), utc(2024_y / 10 / 27, 0, 30, 0)}, berlin},
      {{"0 30 2 * * *", utc(2024_y / 10 / 27, 0, 30, 0), utc(2024_y / 10 / 27, 1, 30, 0)}, berlin},
      // hourly at :00 just before the autumn change: local 02:00 comes round again
      {{"0 0 * * * *", utc(2024_y / 10 / 27, 0, 50, 0), utc(2024_y / 10 / 27, 1, 0, 0)}, berlin},
      {{"0 0 * * * *", utc(2024_y / 10 / 27, 1, 0, 0), utc(2024_y / 10 / 27, 2, 0, 0)}, berlin},
      // no offset change at all
      {{"0 0 9 * * *", utc(2024_y / 7 / 1, 0, 0, 0), utc(2024_y / 7 / 1, 9, 0, 0)}, "UTC"},
      // far-future local times, in zones whose offset no longer changes (the
      // system zone files list transitions only up to 2037)
      {{"0 0 9 * * *", utc(2060_y / 7 / 1, 1, 0, 0), utc(2060_y / 7 / 2, 0, 0, 0)}, "Asia/Tokyo"},
      {{"0 0 0 1 1 * 2099", utc(2098_y / 12 / 1, 0, 0, 0), utc(2098_y / 12 / 31, 10, 0, 0)}, "Pacific/Kiritimati"},
      {{"0 0 0 31 12 * 2099", utc(2099_y / 12 / 1, 0, 0, 0), utc(2099_y / 12 / 31, 12, 0, 0)}, "Etc/GMT+12"},
      {{"0 0 9 * * *", utc(2045_y / 7 / 1, 0, 0, 0), utc(2045_y / 7 / 1, 16, 0, 0)}, "America/Phoenix"},
      // past the last stored transition (2037) summer time still comes and goes
      // by the zone's rule: EDT (-4), CEST (+2) from the last Sunday of March
      {{"0 0 9 * * *", utc(2040_y / 7 / 1, 0, 0, 0), utc(2040_y / 7 / 1, 13, 0, 0)}, "America/New_York"},
      {{"0 0 9 * * *", utc(2040_y / 1 / 15, 0, 0, 0), utc(2040_y / 1 / 15, 14, 0, 0)}, "America/New_York"},
      {{"0 0 9 * * sun", utc(2050_y / 3 / 26, 9, 0, 0), utc(2050_y / 3 / 27, 7, 0, 0)}, berlin},
      {{"0 0 9 * * *", utc(2099_y / 12 / 1, 0, 0, 0), utc(2099_y / 12 / 1, 8, 0, 0)}, berlin},
      // 02:30 is skipped on 11 March 2040 and 01:30 repeats on 4 November 2040
      {{"0 30 2 * * *", utc(2040_y / 3 / 10, 12, 0, 0), utc(2040_y / 3 / 12, 6, 30, 0)}, "America/New_York"},
      {{"0 30 1 * * *", utc(2040_y / 11 / 3, 12, 0, 0), utc(2040_y / 11 / 4, 5, 30, 0)}, "America/New_York"},
      {{"0 30 1 * * *", utc(2040_y / 11 / 4, 5, 30, 0), utc(2040_y / 11 / 4, 6, 30, 0)}, "America/New_York"},
      // southern hemisphere: summer time (+11) spans the turn of the year
      {{"0 0 9 * * *", utc(2045_y / 1 / 15, 0, 0, 0), utc(2045_y / 1 / 15, 22, 0, 0)}, "Australia/Sydney"},
      {{"0 0 9 * * *", utc(2045_y / 7 / 1, 0, 0, 0), utc(2045_y / 7 / 1, 23, 0, 0)}, "Australia/Sydney"},
      {{"0 30 2 * * *", utc(2045_y / 9 / 30, 12, 0, 0), utc(2045_y / 10 / 1, 15, 30, 0)}, "Australia/Sydney"},
      {{"0 30 2 * * *", utc(2046_y / 3 / 31, 12, 0, 0), utc(2046_y / 3 / 31, 15, 30, 0)}, "Australia/Sydney"},
      {{"0 30 2 * * *", utc(2046_y / 3 / 31, 15, 30, 0), utc(2046_y / 3 / 31, 16, 30, 0)}, "Australia/Sydney"},
      // a rule whose clock changes at a negative local time ("M3.5.0/-1")
      {{"0 0 9 * * *", utc(2045_y / 7 / 1, 0, 0, 0), utc(2045_y / 7 / 1, 10, 0, 0)}, "America/Nuuk"},
      {{"0 0 9 * * *", utc(2045_y / 1 / 1, 0, 0, 0), utc(2045_y / 1 / 1, 11, 0, 0)}, "America/Nuuk"},
  };
  for (const auto& [c, zone] : cases) {
    auto got = next_cron_run_in_tz(c.expr, c.after, zone);
    if (!got) {
      ADD_FAILURE() << c.expr << " in " << zone << ": " << got.error().message();
      continue;
    }
    EXPECT_EQ(*got, c.expected) << c.expr << " in " << zone << " after " << c.after;
  }
}

struct ErrorCase {
  const char* expr;
  const char* zone;  // nullptr: UTC function
  std::string expected_prefix;
};

TEST(CronTest, ErrorsNameTheInputAndTheZoneComesFirst) {
  const std::int64_t after = utc(2024_y / 3 / 14, 0, 0, 0);
  const std::vector<ErrorCase> cases = {
      {"0 0 9 * * *", "europe/berlin", "config error: invalid timezone 'europe/berlin'"},
      {"not cron", "Nowhere/Else", "config error: invalid timezone 'Nowhere/Else'"},
      {"0 */0 * * * *", nullptr, "config error: invalid cron expression '0 */0 * * * *': range step cannot be zero"},
      {"0 */0 * * * *", "UTC", "config error: invalid cron expression '0 */0 * * * *': range step cannot be zero"},
      {"0 0 9 * * * 2024 junk", nullptr, "config error: invalid cron expression '0 0 9 * * * 2024 junk': "},
      {"0 0 9 * * *x", nullptr, "config error: invalid cron expression '0 0 9 * * *x': "},
      {"0 0 9 * *", nullptr, "config error: invalid cron expression '0 0 9 * *': "},
      {"60 0 9 * * *", nullptr, "config error: invalid cron expression '60 0 9 * * *': "},
      {"0 0 9 0 * *", nullptr, "config error: invalid cron expression '0 0 9 0 * *': "},
      {"0 0 9 * 13 *", nullptr, "config error: invalid cron expression '0 0 9 * 13 *': "},
      {"0 0 9 * * 8", nullptr, "config error: invalid cron expression '0 0 9 * * 8': "},
      {"0 0 9 * * funday", nullptr, "config error: invalid cron expression '0 0 9 * * funday': "},
      {"0 0 20-10 * * *", nullptr, "config error: invalid cron expression '0 0 20-10 * * *': "},
      {"0 0 1,,2 * * *", nullptr, "config error: invalid cron expression '0 0 1,,2 * * *': "},
      {"@fortnightly", nullptr, "config error: invalid cron expression '@fortnightly': "},
      {"", nullptr, "config error: invalid cron expression '': "},
      {"0 0 0 1 1 * 2020", nullptr, "config error: no next run time for '0 0 0 1 1 * 2020'"},
      {"0 0 0 1 1 * 2020", "Europe/Berlin", "config error: no next run time for '0 0 0 1 1 * 2020'"},
      {"0 0 0 30 2 *", nullptr, "config error: no next run time for '0 0 0 30 2 *'"},
  };
  for (const auto& c : cases) {
    auto got = c.zone ? next_cron_run_in_tz(c.expr, after, c.zone) : next_cron_run(c.expr, after);
    ASSERT_FALSE(got.has_value()) << c.expr;
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Config) << c.expr;
    const std::string msg = got.error().message();
    EXPECT_EQ(msg.substr(0, c.expected_prefix.size()), c.expected_prefix) << c.expr;
    // the parser's own message follows the colon
    if (c.expected_prefix.ends_with(": ")) {
      EXPECT_GT(msg.size(), c.expected_prefix.size()) << c.expr;
    }
  }
}

TEST(CronTest, AfterOutsideTheCalendarRangeStartsFromNow) {
  // Far outside years 1-9999 the search starts at the current time, so the
  // answer is a real upcoming second rather than an error or an overflow.
  for (std::int64_t after : {INT64_MAX, INT64_MIN}) {
    auto got = next_cron_run("* * * * * *", after);
    ASSERT_TRUE(got.has_value()) << after;
    EXPECT_GT(*got, utc(2020_y / 1 / 1, 0, 0, 0));
    EXPECT_EQ(*got % 1000, 0);
  }
}

TEST(CronTest, ParsedFieldsHoldExactlyTheListedValues) {
  auto s = parse_cron("1,3-5,50/5 0 0 1 jan-mar/2 mon-wed 2099");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  std::vector<int> secs;
  for (int i = 0; i < 60; ++i)
    if (s->seconds.test(static_cast<std::size_t>(i))) secs.push_back(i);
  EXPECT_EQ(secs, (std::vector<int>{1, 3, 4, 5, 50, 55}));
  EXPECT_EQ(s->months.count(), 2U);
  EXPECT_TRUE(s->months.test(1));
  EXPECT_TRUE(s->months.test(3));
  EXPECT_EQ(s->days_of_week.count(), 3U);
  EXPECT_TRUE(s->days_of_week.test(1) && s->days_of_week.test(3));
  EXPECT_EQ(s->years.count(), 1U);
  EXPECT_TRUE(s->years.test(2099 - CronSchedule::kFirstYear));
}

}  // namespace
}  // namespace kestal
