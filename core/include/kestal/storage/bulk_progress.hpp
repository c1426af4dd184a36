// A bulk cancellation (a queue's purge, a task's revocation, the expiry of
// due jobs, the cascade of a cancelled job) commits in bounded steps, so that
// other clients of the store get their turns; one that fails part way keeps
// what its earlier steps did. Its error says so.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "kestal/model/error.hpp"

namespace kestal::storage {

// The error of `operation` (its public name, as `purge_queue`) that stopped
// on `cause` after it had cancelled `cancelled` jobs: the cause's kind and
// words, then what was done and that calling it again cancels the rest. The
// cause as it is when nothing had been cancelled. When the cause is a write
// whose answer was lost (CoreError::answer_lost), that write may have
// cancelled jobs too: the count is then a lower bound, and said to be one.
inline CoreError stopped_part_way(std::string_view operation, std::uint64_t cancelled, const CoreError& cause) {
  if (cause.answer_lost()) {
    if (cancelled == 0)
      return cause.with_more_text(
          fmt::format("; {} may have cancelled jobs before that; calling it again cancels the rest", operation));
    return cause.with_more_text(fmt::format(
        "; {} had cancelled at least {} job{} before that; calling it again cancels the rest", operation, cancelled,
        cancelled == 1 ? "" : "s"));
  }
  if (cancelled == 0) return cause;
  return cause.with_more_text(fmt::format("; {} had cancelled {} job{} before that; calling it again cancels the rest",
                                          operation, cancelled, cancelled == 1 ? "" : "s"));
}

}  // namespace kestal::storage
