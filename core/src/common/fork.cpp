#include "kestal/common/fork.hpp"

#include <pthread.h>

namespace kestal {

namespace detail {
// Every thread the child starts after the fork reads the new value.
std::atomic<std::uint64_t> g_fork_generation{0};
}  // namespace detail

namespace {

void count_fork() { detail::g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

const bool g_fork_handler_installed = [] {
  ::pthread_atfork(nullptr, nullptr, count_fork);
  return true;
}();

}  // namespace

}  // namespace kestal
