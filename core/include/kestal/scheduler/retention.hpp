// Retention windows of the history tables, the document the elected cleaner
// publishes, and the texts of the default-retention banner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal::scheduler {

// One optional window per history table, in milliseconds; absent: the table
// is not purged by age.
struct RetentionConfig {
  std::optional<std::int64_t> archived_jobs;
  std::optional<std::int64_t> dead_letter;
  std::optional<std::int64_t> task_logs;
  std::optional<std::int64_t> task_metrics;
  std::optional<std::int64_t> job_errors;

  bool any() const { return archived_jobs || dead_letter || task_logs || task_metrics || job_errors; }
  // Compact, all five keys in field order, null for absent windows.
  std::string serialize() const;
  static json::Expected<RetentionConfig> deserialize(std::string_view text);
  bool operator==(const RetentionConfig&) const = default;
};

json::Expected<void> read_value(json::Reader& r, RetentionConfig& c);
void write_value(std::string& out, const RetentionConfig& c);

// The published record of the windows in force for one namespace.
struct EffectiveRetention {
  bool enabled = false;
  bool defaulted = false;
  std::string namespace_;  // "default" for none
  std::int64_t reported_at = 0;
  RetentionConfig windows;

  std::string serialize() const;
  static json::Expected<EffectiveRetention> deserialize(std::string_view text);
  bool operator==(const EffectiveRetention&) const = default;
};

// 7, 30, 3, 7 and 7 days in field order.
RetentionConfig default_retention();

// An explicit config as given (negative windows dropped); else a result
// lifetime for all five (none when negative); else the defaults.
RetentionConfig effective_windows(const std::optional<RetentionConfig>& config,
                                  const std::optional<std::int64_t>& result_ttl_ms);

// True when neither a config nor a result lifetime is given.
inline bool retention_defaulted(const std::optional<RetentionConfig>& config,
                                const std::optional<std::int64_t>& result_ttl_ms) {
  return !config && !result_ttl_ms;
}

// "{}d", "{}h", "{}m", "{}s" by the largest unit dividing `ms` exactly, else
// "{}ms"; 0 is "0d".
std::string retention_duration_text(std::int64_t ms);
// RFC 3339 in UTC with "+00:00", milliseconds only when not zero; outside
// years 0000..9999 "{}ms".
std::string retention_cutoff_text(std::int64_t ms);
// The whole default-retention warning.
std::string retention_banner_text(std::string_view namespace_label, const RetentionConfig& windows,
                                  std::int64_t now);
// Writes the banner as one warning record.
void log_default_banner(std::string_view namespace_label, const RetentionConfig& windows, std::int64_t now);

// "retention:effective:" + the namespace, or "default".
std::string effective_retention_key(const std::optional<std::string>& namespace_);
inline std::string namespace_label(const std::optional<std::string>& namespace_) {
  return namespace_ ? *namespace_ : std::string("default");
}

}  // namespace kestal::scheduler
