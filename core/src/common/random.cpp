#include "kestal/common/random.hpp"

#include <atomic>
#include <random>

#include "kestal/common/fork.hpp"

namespace kestal {

namespace {

std::atomic<const std::function<std::uint64_t()>*> g_override{nullptr};

std::mt19937_64 seeded_engine() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

std::uint64_t default_source() {
  // One engine per thread, seeded from the operating system's entropy, and
  // seeded again in a child of fork(): the child inherits its parent's
  // engines, state and all, and without fresh seeds a parent and its children
  // (or two children) would draw the same values and so make the same
  // identifiers.
  thread_local std::mt19937_64 engine = seeded_engine();
  thread_local std::uint64_t seeded_at_fork = fork_generation();
  const std::uint64_t forks = fork_generation();
  if (forks != seeded_at_fork) {
    engine = seeded_engine();
    seeded_at_fork = forks;
  }
  return engine();
}

}  // namespace

std::uint64_t random_u64() {
  if (const auto* source = g_override.load(std::memory_order_acquire)) return (*source)();
  return default_source();
}

ScopedRandomSource::ScopedRandomSource(std::function<std::uint64_t()> source)
    : source_(std::move(source)), previous_(g_override.load(std::memory_order_acquire)) {
  g_override.store(&source_, std::memory_order_release);
}

ScopedRandomSource::~ScopedRandomSource() { g_override.store(previous_, std::memory_order_release); }

}  // namespace kestal
