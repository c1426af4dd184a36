/*
 * Builds the verdict for a rate-limited job: a drop carries a message and 0, anything else an
 * empty message and kDeferMs.
 */
#include "kestal/rules/rate_limit.hpp"

#include <fmt/format.h>

namespace kestal {

RateLimitVerdict rate_limit_refusal(bool drop, std::string_view subject) {
  if (drop)
    return RateLimitVerdict{true,
                            fmt::format("{} {} is over its dispatch rate limit, and its on_excess is drop", "rate_limit:",
                                        subject),
                            0};
  return RateLimitVerdict{false, {}, RateLimitVerdict::kDeferMs};
}

}  // namespace kestal
