// A wait for a descriptor to be ready that a stop can end: a thread that
// writes to a peer that stopped reading (a socket, a pipe) waits in poll's
// slices, asking its stop between them, so that the peer cannot hold the
// stop off.
#pragma once

#include <chrono>
#include <functional>

#include "kestal/common/clock.hpp"

namespace kestal {

// What a wait came to.
enum class PollWait {
  Ready,     // poll says the descriptor is ready for the events asked
  Stopped,   // `stopped` answered true
  TimedOut,  // the deadline passed first
  Failed,    // poll failed; errno says why
};

// Waits until `fd` is ready for `events` (poll's), asking `stopped` before
// each slice of at most `slice`, up to `deadline` (MonoTime::max() for
// none). A signal that wakes poll only ends a slice. Call it after the
// descriptor was found not ready: it reads the clock.
PollWait poll_with_stop(int fd, short events, std::chrono::milliseconds slice, MonoTime deadline,
                        const std::function<bool()>& stopped);

}  // namespace kestal
