/*
 * Uses a lock that expires to let one worker at a time clean up after the others. Both reaping
 * functions compete for the same lock, and a worker that does not get it does nothing.
 */
#include "kestal/storage/reaper.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/common/saturating.hpp"

namespace kestal {

namespace {

constexpr std::string_view kLogTarget = "kestal_core::storage";

Result<bool> elect_reaper(ReaperStore& storage, std::string_view worker_id) {
  return acquire_or_extend_lock(storage, kReaperLockName, worker_id, kReaperLockTtlMs);
}

}  // namespace

Result<bool> acquire_or_extend_lock(ReaperStore& storage, std::string_view lock_name, std::string_view owner_id,
                                    std::int64_t ttl_ms) {
  // Extending first keeps a holder's lock across renewals without ever letting
  // it go; anyone else competes only once the holder's lock has expired.
  KESTAL_TRY_ASSIGN(const bool extended, storage.extend_lock(lock_name, owner_id, ttl_ms));
  if (extended) return true;
  return storage.acquire_lock(lock_name, owner_id, ttl_ms);
}

// Failures are logged, not returned, so an empty list can mean not elected, failed, or nobody to
// reap.
std::vector<std::string> reap_dead_workers_on_heartbeat(ReaperStore& storage, std::string_view worker_id) {
  auto elected = elect_reaper(storage, worker_id);
  if (!elected) {
    KESTAL_WARN(kLogTarget, "reaper election failed: {}", elected.error().message());
    return {};
  }
  if (!*elected) return {};
  auto reaped = storage.reap_dead_workers();
  if (!reaped) {
    KESTAL_WARN(kLogTarget, "dead-worker reap failed: {}", reaped.error().message());
    return {};
  }
  return std::move(*reaped);
}

Result<std::uint64_t> reap_ephemeral_subscriptions_if_elected(ReaperStore& storage,
                                                              const std::optional<std::string>& worker_id) {
  // Without a worker id there is no election, and the reaping goes ahead.
  if (worker_id) {
    KESTAL_TRY_ASSIGN(const bool elected, elect_reaper(storage, *worker_id));
    if (!elected) return std::uint64_t{0};
  }
  const std::int64_t cutoff = sat_sub(now_ms(), kLiveWorkerWindowMs);
  // A failed read must end the call here: taken as an empty list, it would make every worker look
  // dead.
  KESTAL_TRY_ASSIGN(auto live, storage.list_live_workers(cutoff));
  return storage.reap_ephemeral_subscriptions(live);
}

}  // namespace kestal
