// The debounced enqueue of RedisStorage on the caller's connection, with the
// time of the request given, so that a burst can be replayed on a fixed clock.
#pragma once

#include <cstdint>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/job.hpp"
#include "kestal/rules/debounce.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// Entries of a debounce index examined per lookup, and slides tried before
// the enqueue gives up.
inline constexpr int kDebounceScanLimit = 8;
inline constexpr int kDebounceSlideAttempts = 3;

// Slides the oldest Pending, unclaimed job of the debounce key to
// min(its created_at + max_wait_ms, now + window_ms) (its payload replaced
// when asked), else stores a new job created at `now` and due at
// now + window_ms (any delay of the request is ignored), refused with
// QueueFull when the queue's Pending jobs reach max_pending. The options must
// have passed validate_debounce.
Result<Job> enqueue_debounced_at(Connection& c, const Keys& keys, const NewJob& request,
                                 const DebounceOptions& options, std::int64_t now);

}  // namespace kestal::storage::redis
