/*
 * Chooses how long each kind of job history is kept and renders those windows as JSON and as log
 * text. effective_windows settles on one source for all five windows, and a window left unset has
 * no age limit to show. The banner turns each set window into a length and a cutoff, counted back
 * from the caller's now. Nothing here deletes history or holds mutable state; times are 64-bit
 * milliseconds, with cutoffs counted from 1970 UTC.
 */
#include "kestal/scheduler/retention.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "kestal/common/log.hpp"
#include "kestal/common/saturating.hpp"

namespace kestal::scheduler {

namespace {

// The JSON names carry the unit that the field names leave out. One shape both reads and writes,
// so a renamed member no longer matches text written earlier.
constexpr auto kWindowsShape = json::record<RetentionConfig>(
    "RetentionConfig", 0,
    json::member("archived_jobs_ttl_ms", &RetentionConfig::archived_jobs, json::Presence::Default),
    json::member("dead_letter_ttl_ms", &RetentionConfig::dead_letter, json::Presence::Default),
    json::member("task_logs_ttl_ms", &RetentionConfig::task_logs, json::Presence::Default),
    json::member("task_metrics_ttl_ms", &RetentionConfig::task_metrics, json::Presence::Default),
    json::member("job_errors_ttl_ms", &RetentionConfig::job_errors, json::Presence::Default));

constexpr auto kEffectiveShape = json::record<EffectiveRetention>(
    "EffectiveRetention", 5, json::member("enabled", &EffectiveRetention::enabled),
    json::member("defaulted", &EffectiveRetention::defaulted),
    json::member("namespace", &EffectiveRetention::namespace_),
    json::member("reported_at", &EffectiveRetention::reported_at),
    json::member("windows", &EffectiveRetention::windows));

// A negative window becomes unset, while zero passes through as a real window.
std::optional<std::int64_t> non_negative(std::optional<std::int64_t> w) {
  if (w && *w < 0) return std::nullopt;
  return w;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day falls at the end of a counted year. Day 0 of
  // 1970 becomes 719468: era 4, day 135080 of it, year 1969 from March, day 306, which comes out
  // as 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to round down; otherwise
  // doe would be negative before its unsigned cast.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March run in a repeating pattern of 153 days per five months; mp 0 is March and 10
  // is January.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one.
  if (m <= 2) ++y;
}

}  // namespace

json::Expected<void> read_value(json::Reader& r, RetentionConfig& c) { return kWindowsShape.read_into(r, c); }
void write_value(std::string& out, const RetentionConfig& c) { kWindowsShape.write(c, out); }

std::string RetentionConfig::serialize() const { return kWindowsShape.to_string(*this); }
json::Expected<RetentionConfig> RetentionConfig::deserialize(std::string_view text) {
  return kWindowsShape.read(text);
}

std::string EffectiveRetention::serialize() const { return kEffectiveShape.to_string(*this, 256); }
json::Expected<EffectiveRetention> EffectiveRetention::deserialize(std::string_view text) {
  return kEffectiveShape.read(text);
}

RetentionConfig default_retention() {
  // In order: 7 days for archived jobs, 30 for dead letters, 3 for task logs, 7 each for task
  // metrics and job errors. The values are positional and depend on the field order.
  return RetentionConfig{604800000, 2592000000, 259200000, 604800000, 604800000};
}

RetentionConfig effective_windows(const std::optional<RetentionConfig>& config,
                                  const std::optional<std::int64_t>& result_ttl_ms) {
  // A given config wins whole: its unset windows are not filled from the result TTL or the
  // defaults.
  if (config) {
    return RetentionConfig{non_negative(config->archived_jobs), non_negative(config->dead_letter),
                           non_negative(config->task_logs), non_negative(config->task_metrics),
                           non_negative(config->job_errors)};
  }
  // One TTL covers all five tables; a negative one leaves all five unset rather than falling back
  // to the defaults.
  if (result_ttl_ms) {
    const auto w = non_negative(result_ttl_ms);
    return RetentionConfig{w, w, w, w, w};
  }
  return default_retention();
}

std::string retention_duration_text(std::int64_t ms) {
  static constexpr std::array<std::pair<std::int64_t, const char*>, 4> kUnits = {
      {{86400000, "d"}, {3600000, "h"}, {60000, "m"}, {1000, "s"}}};
  // Largest unit first, taking the first that divides evenly: 604800000 gives 7d, 5400000 gives
  // 90m, 1500 gives 1500ms.
  for (const auto& [size, suffix] : kUnits) {
    if (ms % size == 0) return fmt::format("{}{}", ms / size, suffix);
  }
  return fmt::format("{}ms", ms);
}

std::string retention_cutoff_text(std::int64_t ms) {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z.
  constexpr std::int64_t kFirst = -62167219200000;
  constexpr std::int64_t kLast = 253402300799999;
  if (ms < kFirst || ms > kLast) return fmt::format("{}ms", ms);
  std::int64_t days = ms / 86400000;
  std::int64_t rem = ms % 86400000;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with 86399999
  // ms, printed as 1969-12-31T23:59:59.999+00:00.
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const std::int64_t secs = rem / 1000;
  const std::int64_t millis = rem % 1000;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (millis != 0) out += fmt::format(".{:03}", millis);
  out += "+00:00";
  return out;
}

std::string retention_banner_text(std::string_view label, const RetentionConfig& w, std::int64_t now) {
  std::string out = fmt::format(
      "retention is ON by default for namespace '{}': history is auto-deleted on the recommended windows "
      "below. Set explicit windows, or pass an empty retention config to disable.",
      escaped(label));
  const std::array<std::pair<const char*, std::optional<std::int64_t>>, 5> tables = {{
      {"archived_jobs", w.archived_jobs},
      {"dead_letter", w.dead_letter},
      {"task_metrics", w.task_metrics},
      {"job_errors", w.job_errors},
      {"task_logs", w.task_logs},
  }};
  for (const auto& [name, window] : tables) {
    if (!window) continue;
    out += fmt::format("\n  {}: delete after {} (cutoff {})", name, retention_duration_text(*window),
                       retention_cutoff_text(sat_sub(now, *window)));
  }
  return out;
}

void log_default_banner(std::string_view label, const RetentionConfig& windows, std::int64_t now) {
  log_record(LogLevel::Warn, "kestal_core::scheduler::maintenance", retention_banner_text(label, windows, now));
}

std::string effective_retention_key(const std::optional<std::string>& ns) {
  return "retention:effective:" + namespace_label(ns);
}

}  // namespace kestal::scheduler
