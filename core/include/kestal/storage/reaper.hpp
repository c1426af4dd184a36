// Elections over a storage handle: renewing or taking a distributed lock, and
// the reaper duties that only the worker holding the reaper lock runs (the
// dead-worker reap on the heartbeat path and the ephemeral-subscription sweep).
// Nothing in the process remembers an election: every call asks storage again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal {

inline constexpr std::string_view kReaperLockName = "kestal:reaper";
inline constexpr std::int64_t kReaperLockTtlMs = 15000;
// A worker is alive while its last heartbeat is at most this old.
inline constexpr std::int64_t kLiveWorkerWindowMs = 30000;

// Extends the lock when `owner_id` holds it, else tries to take it; whether the
// owner holds it afterwards. An error of the extension is returned without
// trying to take the lock.
Result<bool> acquire_or_extend_lock(ReaperStore& storage, std::string_view lock_name, std::string_view owner_id,
                                    std::int64_t ttl_ms);

// On the heartbeat path: when `worker_id` is (or becomes) the reaper, removes
// the dead workers and returns their ids. Never fails: an election or reap
// failure is logged as a warning and answers empty, as does losing the election.
std::vector<std::string> reap_dead_workers_on_heartbeat(ReaperStore& storage, std::string_view worker_id);

// With a worker id, only when that worker is (or becomes) the reaper (else 0);
// without one, unconditionally: removes the ephemeral subscriptions whose owner
// is not alive as of now - kLiveWorkerWindowMs. Failures are returned.
Result<std::uint64_t> reap_ephemeral_subscriptions_if_elected(ReaperStore& storage,
                                                              const std::optional<std::string>& worker_id);

}  // namespace kestal
