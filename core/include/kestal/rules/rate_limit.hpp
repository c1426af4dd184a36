// What happens to a job that a dispatch rate limit refuses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestal {

struct RateLimitVerdict {
  static constexpr std::int64_t kDeferMs = 1000;

  bool shed = false;   // true: dead-letter the job with `reason`
  std::string reason;  // set when shed
  std::int64_t delay_ms = 0;  // set when deferred

  bool operator==(const RateLimitVerdict&) const = default;
};

// `subject` is "task '{}'" or "queue '{}'"; with `drop` the job is shed,
// otherwise deferred by a second.
RateLimitVerdict rate_limit_refusal(bool drop, std::string_view subject);

}  // namespace kestal
