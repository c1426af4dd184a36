// Version-7 UUIDs (RFC 9562): 48-bit Unix millisecond time stamp, version 7,
// RFC variant, a 42-bit counter, 32 random bits. One process-wide generator
// makes every identifier of the engine, so identifiers made in one process
// strictly increase (as bytes and as text), across threads too.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kestal/common/fork.hpp"

namespace kestal {

using UuidBytes = std::array<std::uint8_t, 16>;

// Counter values are 42 bits; a new millisecond restarts the counter below
// 2^41 so that at least 2^41 identifiers fit into one millisecond.
inline constexpr std::uint64_t kUuidCounterLimit = std::uint64_t{1} << 42;
inline constexpr std::uint64_t kUuidCounterRestartLimit = std::uint64_t{1} << 41;
inline constexpr std::uint64_t kUuidMaxTimestamp = (std::uint64_t{1} << 48) - 1;

// 36 lower-case characters, 8-4-4-4-12.
std::string format_uuid(const UuidBytes& bytes);

// Time stamp and counter of the last identifier made.
struct UuidV7State {
  std::uint64_t ms = 0;       // 48-bit Unix millisecond time stamp
  std::uint64_t counter = 0;  // 42-bit counter
  bool started = false;
};

// The time stamp and counter of the identifier that follows `last` when the
// clock reads `unix_ms`: a later millisecond restarts the counter from a
// random value below 2^41; the same millisecond, or a clock that went back,
// keeps the last time stamp and counts on; a counter past 42 bits moves the
// time stamp one millisecond ahead (and restarts the counter).
UuidV7State next_uuid_v7_state(const UuidV7State& last, std::int64_t unix_ms,
                               const std::function<std::uint64_t()>& random);

// The 16 bytes of a version-7 identifier.
UuidBytes uuid_v7_bytes(const UuidV7State& state, std::uint32_t random_tail);

// Safe to share between threads: one lock orders the identifiers. A child of
// fork() starts a sequence of its own (a parent thread may have held the lock
// at the fork).
class UuidV7Generator {
 public:
  using Clock = std::function<std::int64_t()>;   // Unix time in ms
  using Random = std::function<std::uint64_t()>;  // uniform 64-bit values

  UuidV7Generator(Clock clock, Random random);

  // Reads the generator's clock.
  UuidBytes next_bytes();
  // Uses `unix_ms` as the clock reading (callers that already read the clock).
  UuidBytes next_bytes_at(std::int64_t unix_ms);
  std::string next() { return format_uuid(next_bytes()); }
  std::string next_at(std::int64_t unix_ms) { return format_uuid(next_bytes_at(unix_ms)); }

 private:
  // Set at construction. Both are called from any thread; random_ both with
  // the sequence's lock held and without it, so it must be safe to call
  // concurrently.
  Clock clock_;
  Random random_;

  // This process's sequence; `last` is protected by `mutex`.
  struct Sequence {
    std::mutex mutex;
    UuidV7State last;
  };
  ProcessLocal<Sequence> sequence_;
};

// The process-wide generator (wall clock, process random source).
UuidV7Generator& uuid_generator();

// A new identifier from the process-wide generator.
std::string new_uuid();
std::string new_uuid_at(std::int64_t unix_ms);

}  // namespace kestal
