#include "kestal/common/fork.hpp"

#include <pthread.h>

namespace kestal {

namespace {

// Moved only in a child, by the handler below, before fork() returns there:
// every thread the child starts later reads the new value.
std::atomic<std::uint64_t> g_generation{0};

void count_fork() { g_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_fork_handler_installed = [] {
  ::pthread_atfork(nullptr, nullptr, count_fork);
  return true;
}();

}  // namespace

std::uint64_t fork_generation() { return g_generation.load(std::memory_order_relaxed); }

}  // namespace kestal
