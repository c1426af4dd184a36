/*
 * Builds the names of the Redis keys and the scores of the sorted sets. The members of Keys pass
 * their parts to Keys::key, which joins them behind the prefix. Free text that is followed by
 * another part goes through length_prefixed or namespace_token first, so that colons inside it
 * cannot make two different names meet.
 */
#include "kestal/storage/redis/keys.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "kestal/common/saturating.hpp"

namespace kestal::storage::redis {

namespace {
constexpr std::int64_t kBandWidth = 10'000'000'000'000;  // 10^13 ms per priority step
}

// Accepts 36 characters with hyphens at 8, 13, 18 and 23 and lowercase hex digits elsewhere;
// uppercase is refused. The conditional applies to the whole chain of ||, so a hyphen is required
// at those four places and refused at the others.
bool is_job_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool ok = i == 8 || i == 13 || i == 18 || i == 23 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return false;
  }
  return true;
}

std::string length_prefixed(std::string_view text) { return fmt::format("{}:{}", text.size(), text); }

// No namespace gives "-", while a namespace named "-" gives "1:-" and an empty one "0:", so the
// three stay apart.
std::string namespace_token(const std::optional<std::string>& ns) { return ns ? length_prefixed(*ns) : "-"; }

// A higher priority gives a lower score: 0 adds 1000 bands, 10^16, and 999 adds one, 10^13. Within
// a priority the earlier scheduled_at scores lower. Priorities outside 0 to 999 count as the
// nearer end.
std::int64_t queue_score(std::int64_t scheduled_at, std::int32_t priority) {
  const std::int64_t clamped = std::clamp<std::int32_t>(priority, 0, 999);
  // At most 1000 * 10^13 = 10^16: the band never overflows, the sum may.
  return sat_add(scheduled_at, (1000 - clamped) * kBandWidth);
}

// Redis keeps scores as doubles, so the text is that of the nearest double: beyond 2^53
// neighbouring integers can share one, as 9007199254740993 becomes 9007199254740992.
std::string score_text(std::int64_t score) { return fmt::format("{}", static_cast<double>(score)); }

// No colon is put between the prefix and the first part. An empty last part leaves a trailing
// colon, which the queue statistics use to get the common start of a family of keys.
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

std::string Keys::archived_created(JobStatus s) const {
  return key({"archived", "created", fmt::format("{}", job_status_code(s))});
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

std::string Keys::subscription(std::string_view topic, std::string_view name) const {
  return key({"sub", length_prefixed(topic), name});
}

std::string Keys::subscription_deliveries(std::string_view topic, std::string_view name) const {
  return key({"pmdeliv", length_prefixed(topic), name});
}

std::string subscription_member(std::string_view topic, std::string_view name) {
  return fmt::format("{}:{}", length_prefixed(topic), name);
}

// Reverses subscription_member: "3:a:b:c" has length 3 and the rest "a:b:c", whose character 3 is
// the separating colon, giving topic "a:b" and name "c". The length must fill all the text before
// the first colon, so "3x:" is no member.
std::optional<std::pair<std::string, std::string>> parse_subscription_member(std::string_view member) {
  const auto colon = member.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::size_t len = 0;
  const auto [end, ec] = std::from_chars(member.data(), member.data() + colon, len);
  if (ec != std::errc{} || end != member.data() + colon) return std::nullopt;
  const std::string_view rest = member.substr(colon + 1);
  if (rest.size() < len + 1 || rest[len] != ':') return std::nullopt;
  return std::make_pair(std::string(rest.substr(0, len)), std::string(rest.substr(len + 1)));
}

}  // namespace kestal::storage::redis
