// An end, set from outside, for the waits of a thread's store calls. A worker
// that stops gives the waits of its threads one deadline, so that a store that
// does not answer cannot hold the stop past its bound: a checkout waiting for
// a connection, or for the next attempt to reach a store that is down, gives
// up at the limit instead of at its own time-out.
//
//   auto limit = std::make_shared<db::WaitLimit>();
//   std::thread t([limit] {
//     db::ScopedWaitLimit scope(limit);   // this thread's waits end by the limit
//     storage.claim(...);
//   });
//   limit->end_by(Clock::now());          // from any thread, at any time
//
// Only waiting is limited: a connection that is free, or a store that answers,
// is still used after the limit, and an attempt to connect keeps its own
// time-out. A limit only ever tightens. Waits under a limit look at it again at
// least every `kWaitRecheck`, since another thread may tighten it meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kestal::db {

class WaitLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Waits under this limit end by `at` (or by an earlier end set before).
  void end_by(Clock::time_point at);
  // The end set so far; Clock::time_point::max() while none is.
  Clock::time_point end() const;

 private:
  std::atomic<Clock::rep> end_{Clock::time_point::max().time_since_epoch().count()};
};

inline constexpr std::chrono::milliseconds kWaitRecheck{100};

// Puts the calling thread's waits under `limit` for the life of the scope; the
// limit it replaces (if any) applies again afterwards. A null limit lifts none.
class ScopedWaitLimit {
 public:
  explicit ScopedWaitLimit(std::shared_ptr<const WaitLimit> limit);
  // The limit of another thread (current_wait_limit() there), for a thread
  // that works on its behalf; that thread keeps it alive for this scope.
  explicit ScopedWaitLimit(const WaitLimit* borrowed);
  ~ScopedWaitLimit();
  ScopedWaitLimit(const ScopedWaitLimit&) = delete;
  ScopedWaitLimit& operator=(const ScopedWaitLimit&) = delete;

 private:
  std::shared_ptr<const WaitLimit> limit_;
  const WaitLimit* previous_;
};

// `own` (a wait's own deadline), or the calling thread's limit if that ends earlier.
WaitLimit::Clock::time_point limited(WaitLimit::Clock::time_point own);
// Whether the calling thread's waits are under a limit.
bool waits_limited();
// The calling thread's limit; null when none.
const WaitLimit* current_wait_limit();

}  // namespace kestal::db
