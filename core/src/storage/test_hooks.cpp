// The engine's hooks for tests (claim_hooks.hpp, listing_reads.hpp), in one
// registry: each hook is a function behind a flag, so that the store's paths
// pay one relaxed load, and take no lock, while no test has set it.
#include <atomic>
#include <functional>
#include <mutex>

#include "kestal/storage/claim_hooks.hpp"
#include "kestal/storage/listing_reads.hpp"

namespace kestal {

namespace {

template <class F>
class TestHook {
 public:
  void set(F f) {
    std::lock_guard lock(mutex_);
    set_.store(static_cast<bool>(f), std::memory_order_relaxed);
    f_ = std::move(f);
  }
  // Whether a hook is set: the one load a store's path makes while none is.
  bool armed() const { return set_.load(std::memory_order_relaxed); }
  // A copy of the hook (empty when none is set).
  F get() {
    std::lock_guard lock(mutex_);
    return f_;
  }

 private:
  std::atomic<bool> set_{false};
  std::mutex mutex_;
  F f_;  // guarded by mutex_
};

struct TestHooks {
  TestHook<ClaimAnswerHook> claim_answer;
  TestHook<std::function<void()>> listing_read;
};

// Never destroyed: a thread may run a store call while the program exits.
TestHooks& test_hooks() {
  static auto& hooks = *new TestHooks;
  return hooks;
}

}  // namespace

void set_claim_answer_hook(ClaimAnswerHook hook) { test_hooks().claim_answer.set(std::move(hook)); }

Result<void> check_claim_answer() {
  auto& hook = test_hooks().claim_answer;
  if (!hook.armed()) return {};
  const auto check = hook.get();
  if (!check) return {};
  return check();
}

namespace storage {

void set_listing_read_hook(std::function<void()> hook) { test_hooks().listing_read.set(std::move(hook)); }

void after_listing_read() {
  auto& hook = test_hooks().listing_read;
  if (!hook.armed()) return;
  if (const auto run = hook.get()) run();
}

}  // namespace storage

}  // namespace kestal
