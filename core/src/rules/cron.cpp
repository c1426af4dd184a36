#include "kestal/rules/cron.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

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

CoreError no_next_run(std::string_view expr) { return CoreError::config(fmt::format("no next run time for '{}'", expr)); }

// The zone's daylight-saving rule after its last stored transition. Compiled
// zone files list transitions only up to 2037 and end with a POSIX TZ string
// ("EST5EDT,M3.2.0,M11.1.0") that holds from then on; the date library stops at
// the last stored transition, so later spans come from this rule instead.
class FooterRule {
 public:
  // Reads the rule at the end of the zone's compiled file; nothing when the file
  // has none or it cannot be read, and the date library's spans stand.
  static std::optional<FooterRule> load(const date::time_zone& tz) {
    std::ifstream in(std::string(kZoneDir) + "/" + tz.name(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The rule follows the version 2+ data, between the file's last two newlines.
    if (file.size() < 6 || !file.starts_with("TZif") || file[4] < '2' || file.back() != '\n') return std::nullopt;
    const std::size_t open = file.rfind('\n', file.size() - 2);
    if (open == std::string::npos) return std::nullopt;
    return parse(std::string_view(file).substr(open + 1, file.size() - open - 2));
  }

  static std::optional<FooterRule> parse(std::string_view text) {
    FooterRule r;
    Cursor c{text};
    std::int64_t west = 0;
    if (!c.name() || !c.offset(west)) return std::nullopt;
    r.std_offset_ = -west;
    r.dst_offset_ = r.std_offset_;
    if (c.done()) return r;  // no daylight time
    if (!c.name()) return std::nullopt;
    r.dst_offset_ = r.std_offset_ + 3600;
    if (!c.done() && c.peek() != ',') {
      if (!c.offset(west)) return std::nullopt;
      r.dst_offset_ = -west;
    }
    // Daylight time without the dates it starts and ends is unspecified.
    Change start;
    Change end;
    if (!c.eat(',') || !c.change(start) || !c.eat(',') || !c.change(end) || !c.done()) return std::nullopt;
    r.start_ = start;
    r.end_ = end;
    return r;
  }

  // The offset in force at `t` and the instant it next changes (or a time past
  // every schedule when it never does).
  std::pair<std::int64_t, std::int64_t> span_at(std::int64_t t) const {
    if (!start_) return {std_offset_, kNever};
    const int year = static_cast<int>(date::year_month_day{date::sys_days{date::days{floor_div(t, 86400)}}}.year());
    // Each year's end of daylight time sorts before a start at the same instant,
    // so a rule that keeps daylight time all year never reads as standard time.
    std::array<std::pair<std::int64_t, std::int64_t>, 8> changes{};  // (instant, offset from then on)
    std::size_t n = 0;
    for (int y = year - 2; y <= year + 1; ++y) {
      changes[n++] = {instant(*end_, y, dst_offset_), std_offset_};
      changes[n++] = {instant(*start_, y, std_offset_), dst_offset_};
    }
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t offset = std_offset_;
    for (const auto& [at, off] : changes) {
      if (at > t) return {offset, at};
      offset = off;
    }
    return {offset, kNever};
  }

 private:
  static constexpr const char* kZoneDir = "/usr/share/zoneinfo";
  static constexpr std::int64_t kNever = kSearchEnd;

  // A day of the year and the local time of day the clock changes on it.
  struct Change {
    char kind = 'M';  // 'J': day 1-365 without Feb 29; 'N': day 0-365; 'M': month.week.weekday
    int day = 0;
    unsigned month = 1;
    unsigned week = 1;  // 5: the last such weekday of the month
    unsigned weekday = 0;
    std::int64_t time = 7200;  // seconds after local midnight, -167h to 167h
  };

  struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i == s.size(); }
    char peek() const { return done() ? '\0' : s[i]; }
    bool eat(char ch) {
      if (peek() != ch) return false;
      ++i;
      return true;
    }
    bool number(int max_digits, int& out) {
      int digits = 0;
      out = 0;
      while (digits < max_digits && peek() >= '0' && peek() <= '9') {
        out = out * 10 + (s[i++] - '0');
        ++digits;
      }
      return digits > 0;
    }
    bool name() {
      if (eat('<')) {
        const std::size_t close = s.find('>', i);
        if (close == std::string_view::npos || close == i) return false;
        i = close + 1;
        return true;
      }
      const std::size_t from = i;
      while ((peek() >= 'a' && peek() <= 'z') || (peek() >= 'A' && peek() <= 'Z')) ++i;
      return i > from;
    }
    // [+-]hh[:mm[:ss]] in seconds, hours up to 167.
    bool offset(std::int64_t& out) {
      const bool negative = eat('-');
      if (!negative) eat('+');
      int h = 0;
      int m = 0;
      int sec = 0;
      if (!number(3, h) || h > 167) return false;
      if (eat(':') && (!number(2, m) || m > 59)) return false;
      if (eat(':') && (!number(2, sec) || sec > 59)) return false;
      out = std::int64_t{h} * 3600 + m * 60 + sec;
      if (negative) out = -out;
      return true;
    }
    bool change(Change& c) {
      int v = 0;
      if (eat('J')) {
        c.kind = 'J';
        if (!number(3, v) || v < 1 || v > 365) return false;
        c.day = v;
      } else if (eat('M')) {
        c.kind = 'M';
        int w = 0;
        int d = 0;
        if (!number(2, v) || v < 1 || v > 12 || !eat('.') || !number(1, w) || w < 1 || w > 5 || !eat('.') ||
            !number(1, d) || d > 6)
          return false;
        c.month = static_cast<unsigned>(v);
        c.week = static_cast<unsigned>(w);
        c.weekday = static_cast<unsigned>(d);
      } else {
        c.kind = 'N';
        if (!number(3, v) || v > 365) return false;
        c.day = v;
      }
      if (eat('/')) return offset(c.time);
      return true;
    }
  };

  static std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if (a % b < 0) --q;
    return q;
  }

  // The UTC instant of the change in `year`, read on a clock `offset` seconds
  // east of UTC (the offset in force just before it).
  static std::int64_t instant(const Change& c, int year, std::int64_t offset) {
    const date::year y{year};
    date::sys_days day;
    switch (c.kind) {
      case 'J':
        day = date::sys_days{y / 1 / 1} + date::days{c.day - 1 + (y.is_leap() && c.day >= 60 ? 1 : 0)};
        break;
      case 'N':
        day = date::sys_days{y / 1 / 1} + date::days{c.day};
        break;
      default: {
        const date::month m{c.month};
        const date::weekday wd{c.weekday};
        day = c.week == 5 ? date::sys_days{y / m / wd[date::last]} : date::sys_days{y / m / wd[c.week]};
      }
    }
    return std::int64_t{day.time_since_epoch().count()} * 86400 + c.time - offset;
  }

  std::int64_t std_offset_ = 0;
  std::int64_t dst_offset_ = 0;
  std::optional<Change> start_;
  std::optional<Change> end_;
};

// The offsets of a zone over time: the date library's stored transitions, then
// the zone's own rule once they run out.
class ZoneSpans {
 public:
  explicit ZoneSpans(const date::time_zone& tz) : tz_(tz) {}

  // The offset in force at `t` (seconds east of UTC) and the instant its span ends.
  std::pair<std::int64_t, std::int64_t> at(std::int64_t t) {
    const auto info = tz_.get_info(date::sys_seconds{std::chrono::seconds{t}});
    const std::int64_t end = info.end.time_since_epoch().count();
    // Only the last stored span reaches past every schedule: from there on
    // the zone's rule decides.
    if (end < kSearchEnd) return {info.offset.count(), end};
    if (!footer_loaded_) {
      footer_ = FooterRule::load(tz_);
      footer_loaded_ = true;
    }
    if (!footer_) return {info.offset.count(), end};
    return footer_->span_at(t);
  }

 private:
  const date::time_zone& tz_;
  bool footer_loaded_ = false;
  std::optional<FooterRule> footer_;
};

// Walks the zone's spans of constant offset: within one span a local reading
// maps to exactly one instant, so the earliest matching local reading at or
// after the span's start is the span's earliest occurrence.
std::optional<std::int64_t> next_in_zone(const CronSchedule& s, std::int64_t start, const date::time_zone& tz) {
  ZoneSpans spans(tz);
  while (start < kSearchEnd) {
    const auto [offset, end] = spans.at(start);
    const std::int64_t local_from = start + offset;
    std::int64_t local = 0;
    if (next_matching_second(s, local_from, local)) {
      if (local - offset < end) return local - offset;
    } else {
      // Nothing matches from this reading on; only a later span whose clock
      // was set back before it can still hold an occurrence.
      if (end >= kSearchEnd) return std::nullopt;
      if (end + spans.at(end).first >= local_from) return std::nullopt;
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> next_cron_run(std::string_view expr, std::int64_t after_ms) {
  KESTAL_TRY_ASSIGN(const CronSchedule schedule, parse_cron(expr));
  std::int64_t next = 0;
  if (!next_matching_second(schedule, search_start(after_ms), next)) return std::unexpected(no_next_run(expr));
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
  KESTAL_TRY_ASSIGN(const CronSchedule schedule, parse_cron(expr));
  std::optional<std::int64_t> next;
  try {
    next = next_in_zone(schedule, search_start(after_ms), *tz);
  } catch (const std::exception&) {
    next.reset();
  }
  if (!next) return std::unexpected(no_next_run(expr));
  return *next * 1000;
}

}  // namespace kestal
