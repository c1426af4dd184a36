/*
 * Keeps one process-wide hook whose result check_claim_answer returns; while none is set, an
 * atomic flag spares callers the mutex.
 */
#include "kestal/storage/claim_hooks.hpp"

#include <atomic>
#include <mutex>

namespace kestal {

namespace {

struct Hook {
  std::atomic<bool> set{false};
  std::mutex mutex;
  ClaimAnswerHook check;  // protected by mutex
};

Hook& hook() {
  // Never destroyed, so it stays usable during static destruction.
  static auto& h = *new Hook;
  return h;
}

}  // namespace

void set_claim_answer_hook(ClaimAnswerHook check) {
  auto& h = hook();
  std::lock_guard lock(h.mutex);
  h.set.store(static_cast<bool>(check), std::memory_order_relaxed);
  h.check = std::move(check);
}

Result<void> check_claim_answer() {
  auto& h = hook();
  if (!h.set.load(std::memory_order_relaxed)) return {};
  ClaimAnswerHook check;
  {
    std::lock_guard lock(h.mutex);
    // Copied so the call runs unlocked and may set the hook.
    check = h.check;
  }
  if (!check) return {};
  return check();
}

}  // namespace kestal
