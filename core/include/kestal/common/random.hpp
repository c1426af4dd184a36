// The engine's one source of randomness: uniform 64-bit values (retry jitter,
// UUID counters and tails, claim epochs). Tests replace it for a scope.
#pragma once

#include <cstdint>
#include <functional>

namespace kestal {

// A uniformly distributed 64-bit value from the process-wide source.
std::uint64_t random_u64();

// While alive, random_u64() answers from `source` instead (for tests). Scopes
// nest; destroy them in reverse order of creation.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(std::function<std::uint64_t()> source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  std::function<std::uint64_t()> source_;
  const std::function<std::uint64_t()>* previous_;
};

}  // namespace kestal
