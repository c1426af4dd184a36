#include "kestal/storage/redis/keys.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/saturating.hpp"

namespace kestal::storage::redis {

namespace {
constexpr std::int64_t kBandWidth = 10'000'000'000'000;  // 10^13 ms per priority step
}

std::string length_prefixed(std::string_view text) { return fmt::format("{}:{}", text.size(), text); }

std::string namespace_token(const std::optional<std::string>& ns) { return ns ? length_prefixed(*ns) : "-"; }

std::int64_t queue_score(std::int64_t scheduled_at, std::int32_t priority) {
  const std::int64_t clamped = std::clamp<std::int32_t>(priority, 0, 999);
  // At most 1000 * 10^13 = 10^16: the band never overflows, the sum may.
  return sat_add(scheduled_at, (1000 - clamped) * kBandWidth);
}

std::string score_text(std::int64_t score) { return fmt::format("{}", static_cast<double>(score)); }

std::string Keys::key(std::initializer_list<std::string_view> parts) const {
  std::size_t n = prefix_.size();
  for (auto p : parts) n += p.size() + 1;
  std::string out;
  out.reserve(n);
  out += prefix_;
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back(':');
    out.append(p);
    first = false;
  }
  return out;
}

std::string Keys::status_set(JobStatus s) const {
  return key({"jobs", "status", fmt::format("{}", job_status_code(s))});
}

std::string Keys::archived_status_set(JobStatus s) const {
  return key({"archived", "status", fmt::format("{}", job_status_code(s))});
}

std::string Keys::unique(const std::optional<std::string>& ns, std::string_view unique_key) const {
  return key({"jobs", "unique", namespace_token(ns), unique_key});
}

std::string Keys::debounce(const std::optional<std::string>& ns, std::string_view debounce_key) const {
  return key({"jobs", "debounce", namespace_token(ns), debounce_key});
}

std::string Keys::subscription_backlog(std::string_view kind, std::string_view topic, std::string_view name) const {
  return key({"sub", kind, length_prefixed(topic), name});
}

}  // namespace kestal::storage::redis
