#include "kestal/common/random.hpp"

#include <atomic>
#include <random>

namespace kestal {

namespace {

std::atomic<const std::function<std::uint64_t()>*> g_override{nullptr};

std::uint64_t default_source() {
  // One engine per thread, seeded from the operating system's entropy.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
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
