/*
 * Checks the options of a debounced enqueue and returns the key to debounce on. The first check
 * that fails decides the error.
 */
#include "kestal/rules/debounce.hpp"

#include <fmt/format.h>

namespace kestal {

Result<std::string> validate_debounce(const NewJob& job, const DebounceOptions& options) {
  if (!job.debounce_key || job.debounce_key->empty())
    return std::unexpected(CoreError::config("enqueue_debounced requires a non-empty debounce_key"));
  if (options.window_ms < 1)
    return std::unexpected(CoreError::config(fmt::format("debounce window_ms must be positive, got {}", options.window_ms)));
  // Equal values pass: with a window of 500, a maximum wait of 500 is accepted and 499 is refused.
  if (options.max_wait_ms < options.window_ms)
    return std::unexpected(CoreError::config(fmt::format("debounce max_wait_ms ({}) must be at least window_ms ({})",
                                                         options.max_wait_ms, options.window_ms)));
  // An absent cap skips this check, and 0 passes.
  if (options.max_pending && *options.max_pending < 0)
    return std::unexpected(CoreError::config(fmt::format(
        "debounce max_pending must be non-negative, got {} \u2014 an uncapped queue is `None`, not a negative cap",
        *options.max_pending)));
  return *job.debounce_key;
}

}  // namespace kestal
