/*
 * Waits for events on a descriptor in slices, so that a stop request is noticed between polls;
 * stopping is checked before the deadline.
 */
#include "kestal/common/poll_wait.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace kestal {

PollWait poll_with_stop(int fd, short events, std::chrono::milliseconds slice, MonoTime deadline,
                        const std::function<bool()>& stopped) {
  for (;;) {
    if (stopped()) return PollWait::Stopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return PollWait::TimedOut;
    // Rounded up: 0.4 ms left polls for 1 ms, where 0 would spin until the deadline.
    const auto wait = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), slice);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n > 0) return PollWait::Ready;
    if (n < 0 && errno != EINTR) return PollWait::Failed;
  }
}

}  // namespace kestal
