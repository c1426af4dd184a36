/*
 * Turns cron text into sets of accepted values and finds the next second that fits them.
 * parse_cron splits the text into fields, checks each against its entry in kFields and fills the
 * bitsets of a CronSchedule. next_matching_second takes that schedule and moves a calendar time
 * forward, from the year down to the second, until each part is accepted. It knows no time zones:
 * seconds are converted to and from a plain calendar reading, so a caller may pass UTC or a local
 * reading already shifted by its offset.
 */
#include "kestal/rules/cron_expr.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>

namespace kestal {
namespace {

// Both limits are inclusive. The two name tables must be set together, because parse_value tests
// only short_names before it reads both.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<const char*, 13>* short_names;  // index = value
  const std::array<const char*, 13>* long_names;
};

// Index 0 is empty so that a month's number is its index.
constexpr std::array<const char*, 13> kMonthShort = {nullptr, "jan", "feb", "mar", "apr", "may", "jun",
                                                     "jul",   "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 13> kMonthLong = {nullptr,  "january",   "february", "march",   "april",
                                                    "may",    "june",      "july",     "august",  "september",
                                                    "october", "november", "december"};
// Slots 7 to 12 stay null, so Sunday has a name only at 0, and 7 can be written only as a digit.
constexpr std::array<const char*, 13> kDayShort = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<const char*, 13> kDayLong = {"sunday",   "monday", "tuesday", "wednesday",
                                                  "thursday", "friday", "saturday"};

// The order is that of the fields in an expression, and parse_schedule uses the same index for its
// sets.
constexpr std::array<FieldSpec, 7> kFields = {{
    {"seconds", 0, 59, nullptr, nullptr},
    {"minutes", 0, 59, nullptr, nullptr},
    {"hours", 0, 23, nullptr, nullptr},
    {"days of the month", 1, 31, nullptr, nullptr},
    {"months", 1, 12, &kMonthShort, &kMonthLong},
    {"days of the week", 0, 7, &kDayShort, &kDayLong},
    {"years", CronSchedule::kFirstYear, CronSchedule::kLastYear, nullptr, nullptr},
}};
// parse_field recognises this field by its address in kFields, so it must be given the table's own
// entry, not a copy.
constexpr std::size_t kDaysOfWeek = 5;

// The reason an expression is refused, before parse_cron names the expression.
std::unexpected<CoreError> refuse(std::string why) { return std::unexpected(CoreError::config(std::move(why))); }

// Only `a` is lowered, so `b` has to be lower case already.
bool iequals(std::string_view a, const char* b) {
  std::string_view bv(b);
  if (a.size() != bv.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != bv[i]) return false;
  return true;
}

Result<int> parse_value(std::string_view text, const FieldSpec& f) {
  if (text.empty()) return refuse(fmt::format("missing value in the {} field", f.name));
  if (std::isdigit(static_cast<unsigned char>(text[0]))) {
    long v = 0;
    for (char c : text) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return refuse(fmt::format("invalid value '{}' in the {} field", text, f.name));
      v = v * 10 + (c - '0');
      // Stops a long run of digits before v can overflow.
      if (v > 100000) return refuse(fmt::format("value {} is out of range for the {} field ({}-{})", text, f.name, f.min, f.max));
    }
    if (v < f.min || v > f.max)
      return refuse(fmt::format("value {} is out of range for the {} field ({}-{})", v, f.name, f.min, f.max));
    return static_cast<int>(v);
  }
  if (f.short_names != nullptr) {
    // The tables have 13 entries; the second bound keeps the index inside them.
    for (int v = f.min; v <= f.max && v < 13; ++v) {
      const char* s = (*f.short_names)[static_cast<std::size_t>(v)];
      const char* l = (*f.long_names)[static_cast<std::size_t>(v)];
      if ((s != nullptr && iequals(text, s)) || (l != nullptr && iequals(text, l))) return v;
    }
  }
  return refuse(fmt::format("invalid value '{}' in the {} field", text, f.name));
}

// Parses one field into the set of accepted values (indexed from f.min).
Result<std::vector<bool>> parse_field(std::string_view text, const FieldSpec& f) {
  std::vector<bool> set(static_cast<std::size_t>(f.max - f.min + 1), false);
  std::size_t start = 0;
  // Each list item adds to the same set, so overlaps merge and order does not matter: "5,1-5"
  // equals "1-5".
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return refuse(fmt::format("empty list item in the {} field", f.name));

    std::string_view range = item;
    std::optional<int> step;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view st = item.substr(slash + 1);
      // Six digits at most keep the step well within an int.
      if (st.empty() || st.size() > 6) return refuse(fmt::format("invalid step '{}' in the {} field", st, f.name));
      int v = 0;
      for (char c : st) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
          return refuse(fmt::format("invalid step '{}' in the {} field", st, f.name));
        v = v * 10 + (c - '0');
      }
      // With a step of zero the loop that fills the set would never end.
      if (v == 0) return refuse("range step cannot be zero");
      step = v;
    }
    int lo = f.min;
    int hi = f.max;
    // "?" means the same as "*" and is accepted in every field.
    if (range != "*" && range != "?") {
      const std::size_t dash = range.find('-');
      // Without a dash the position is npos, and substr then takes the whole text.
      KESTAL_TRY_ASSIGN(lo, parse_value(range.substr(0, dash), f));
      if (dash != std::string_view::npos) {
        KESTAL_TRY_ASSIGN(hi, parse_value(range.substr(dash + 1), f));
        // Sunday is both 0 and 7 (and "sun" reads as 0): a range that ends on
        // it runs to the end of the week, so "fri-sun" is Friday to Sunday.
        if (&f == &kFields[kDaysOfWeek] && hi == 0 && lo > 0) hi = 7;
        if (lo > hi) return refuse(fmt::format("range {}-{} runs backwards in the {} field", lo, hi, f.name));
      } else if (!step) {
        // A lone value stands for itself, but with a step it runs to the field's maximum: "5/15"
        // in the minutes field gives 5, 20, 35 and 50.
        hi = lo;
      }
    }
    // Steps count from lo, not from the field's minimum: "10-30/7" gives 10, 17 and 24. Both ends
    // were checked against the field's limits, so the index stays inside the set.
    for (int v = lo; v <= hi; v += step.value_or(1)) set[static_cast<std::size_t>(v - f.min)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

// `offset` is the bit for the set's first entry. Days and months start at 1, so with offset 1
// their bit number equals the value; years keep offset 0 and count from kFirstYear.
template <std::size_t N>
void fill(std::bitset<N>& bits, const std::vector<bool>& set, int offset) {
  for (std::size_t i = 0; i < set.size(); ++i)
    if (set[i]) bits.set(static_cast<std::size_t>(static_cast<int>(i) + offset));
}

// The returned view points to a string literal, so it stays valid after the call.
std::optional<std::string_view> shorthand(std::string_view name) {
  static constexpr std::array<std::pair<const char*, const char*>, 7> kShort = {{
      {"@yearly", "0 0 0 1 1 *"},
      {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},
      {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  }};
  for (const auto& [k, v] : kShort)
    if (iequals(name, k)) return std::string_view(v);
  return std::nullopt;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The schedule, or the reason the expression does not describe one.
Result<CronSchedule> parse_schedule(std::string_view expr) {
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < expr.size();) {
    if (is_space(expr[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < expr.size() && !is_space(expr[j])) ++j;
    fields.push_back(expr.substr(i, j - i));
    i = j;
  }
  if (fields.size() == 1 && fields[0].starts_with('@')) {
    auto full = shorthand(fields[0]);
    if (!full) return refuse(fmt::format("unknown shorthand '{}'", fields[0]));
    // Recurses only once, since each full form has six fields.
    return parse_schedule(*full);
  }
  // Seconds come first and are required, so the classic five-field form is refused.
  if (fields.size() != 6 && fields.size() != 7)
    return refuse(fmt::format("expected 6 or 7 fields, found {}", fields.size()));

  CronSchedule s;
  std::array<std::vector<bool>, 7> sets;
  for (std::size_t i = 0; i < 7; ++i) {
    // A missing year field accepts every year in the supported range.
    if (i == 6 && fields.size() == 6) {
      sets[i].assign(static_cast<std::size_t>(CronSchedule::kLastYear - CronSchedule::kFirstYear + 1), true);
      continue;
    }
    KESTAL_TRY_ASSIGN(sets[i], parse_field(fields[i], kFields[i]));
  }
  fill(s.seconds, sets[0], 0);
  fill(s.minutes, sets[1], 0);
  fill(s.hours, sets[2], 0);
  fill(s.days_of_month, sets[3], 1);
  fill(s.months, sets[4], 1);
  for (std::size_t i = 0; i < sets[5].size(); ++i)
    if (sets[5][i]) s.days_of_week.set(i % 7);  // 7 is Sunday again
  fill(s.years, sets[6], 0);
  return s;
}

}  // namespace

std::int64_t civil_to_seconds(const CivilTime& t) {
  const date::sys_days d = date::year{t.year} / date::month{t.month} / date::day{t.day};
  // The day count is a 32-bit int: widen it before scaling, or every date
  // from 2038 on overflows.
  const std::int64_t days = d.time_since_epoch().count();
  return days * 86400 + std::int64_t{t.hour} * 3600 + std::int64_t{t.minute} * 60 + t.second;
}

CivilTime seconds_to_civil(std::int64_t s) {
  // Division truncates toward zero, so times before 1970 need the correction below: -1 gives day 0
  // and remainder -1, which become day -1 and 86399, or 1969-12-31 23:59:59.
  std::int64_t days = s / 86400;
  std::int64_t rem = s % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60), static_cast<unsigned>(rem % 60)};
}

namespace {

unsigned days_in_month(int year, unsigned month) {
  return static_cast<unsigned>((date::year{year} / date::month{month} / date::last).day());
}

// Clearing the time lets the search resume at midnight, so no early hour of the new day is
// skipped.
void next_day(CivilTime& t) {
  t.hour = t.minute = t.second = 0;
  if (++t.day <= days_in_month(t.year, t.month)) return;
  t.day = 1;
  if (++t.month <= 12) return;
  t.month = 1;
  ++t.year;
}

void next_hour(CivilTime& t) {
  t.minute = t.second = 0;
  if (++t.hour < 24) return;
  // The hour stands at 24 here until next_day clears it.
  next_day(t);
}

// Carries as far as needed: from 23:59 on 31 December it arrives at 00:00 on 1 January of the next
// year.
void next_minute(CivilTime& t) {
  t.second = 0;
  if (++t.minute < 60) return;
  t.minute = 0;
  next_hour(t);
}

// The first set bit at or after `from`, or -1.
template <std::size_t N>
int first_from(const std::bitset<N>& bits, std::size_t from) {
  for (std::size_t i = from; i < N; ++i)
    if (bits.test(i)) return static_cast<int>(i);
  return -1;
}

// Both day fields must accept the date, unlike classic Unix cron, where either is enough when both
// are restricted. "0 0 0 13 * 5" therefore matches only a Friday the 13th. c_encoding counts from
// Sunday as 0, like the bitset.
bool day_matches(const CronSchedule& s, const CivilTime& t) {
  const date::weekday wd{date::sys_days{date::year{t.year} / date::month{t.month} / date::day{t.day}}};
  return s.days_of_month.test(t.day) && s.days_of_week.test(wd.c_encoding());
}

}  // namespace

// `from` itself may be the answer, so callers wanting a strictly later time pass the following
// second. `t` only moves forward, and whenever a part advances, the smaller parts drop to their
// lowest values; the first full match is therefore the earliest. On false, `out` is left
// untouched.
bool next_matching_second(const CronSchedule& s, std::int64_t from, std::int64_t& out) {
  CivilTime t = seconds_to_civil(from);
  // Also keeps the year's bit index below from going negative.
  if (t.year < CronSchedule::kFirstYear) t = CivilTime{CronSchedule::kFirstYear, 1, 1, 0, 0, 0};
  while (true) {
    if (t.year > CronSchedule::kLastYear) return false;
    const int y = first_from(s.years, static_cast<std::size_t>(t.year - CronSchedule::kFirstYear));
    if (y < 0) return false;
    if (y + CronSchedule::kFirstYear != t.year) {
      t = CivilTime{y + CronSchedule::kFirstYear, 1, 1, 0, 0, 0};
      // Each jump that can change the date starts over at the year, because a carry may have
      // reached a month or year that is not accepted.
      continue;
    }
    const int m = first_from(s.months, t.month);
    if (m < 0) {
      t = CivilTime{t.year + 1, 1, 1, 0, 0, 0};
      continue;
    }
    if (static_cast<unsigned>(m) != t.month) {
      t = CivilTime{t.year, static_cast<unsigned>(m), 1, 0, 0, 0};
      continue;
    }
    // Days are tried one at a time. A date that never exists, such as 30 February, matches none,
    // and the search ends after the last year.
    if (!day_matches(s, t)) {
      next_day(t);
      continue;
    }
    const int h = first_from(s.hours, t.hour);
    // Daily at 09:30, searched from 10:00, finds no hour left today; the next day starts at 00:00
    // and then moves to hour 9 and minute 30.
    if (h < 0) {
      next_day(t);
      continue;
    }
    // Moving to a later hour stays within the accepted day, so the search goes on without starting
    // over.
    if (static_cast<unsigned>(h) != t.hour) {
      t.hour = static_cast<unsigned>(h);
      t.minute = t.second = 0;
    }
    const int mi = first_from(s.minutes, t.minute);
    if (mi < 0) {
      next_hour(t);
      continue;
    }
    if (static_cast<unsigned>(mi) != t.minute) {
      t.minute = static_cast<unsigned>(mi);
      t.second = 0;
    }
    const int se = first_from(s.seconds, t.second);
    if (se < 0) {
      next_minute(t);
      continue;
    }
    t.second = static_cast<unsigned>(se);
    out = civil_to_seconds(t);
    return true;
  }
}

// Wraps the reason from parse_schedule in a message that quotes the whole expression as the caller
// wrote it, even for a shorthand.
Result<CronSchedule> parse_cron(std::string_view expr) {
  auto schedule = parse_schedule(expr);
  if (!schedule)
    return std::unexpected(
        CoreError::config(fmt::format("invalid cron expression '{}': {}", expr, schedule.error().text())));
  return *std::move(schedule);
}

}  // namespace kestal
