// Checks of the options of a debounced enqueue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"

namespace kestal {

struct DebounceOptions {
  std::optional<std::int64_t> max_pending;  // absent: uncapped
  std::int64_t window_ms = 0;
  std::int64_t max_wait_ms = 0;
  // The absorbing job takes the latest request's payload.
  bool replace_payload = false;
};

// The debounce key of `job`, or Config naming the first option at fault:
// the key, then the window, then the maximum wait, then the pending cap.
Result<std::string> validate_debounce(const NewJob& job, const DebounceOptions& options);

}  // namespace kestal
