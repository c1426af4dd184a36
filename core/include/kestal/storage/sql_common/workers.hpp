// The worker registry on either SQL backend: registration, heartbeats, status,
// liveness and the reaping of workers whose heartbeat stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/statements/workers.hpp"
#include "kestal/storage/worker_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

using WorkerRegistration = kestal::WorkerRegistration;

// A worker is live while its last heartbeat is at most this old.
inline constexpr std::int64_t kWorkerLivenessMs = 30000;
// The oldest heartbeat that still counts as live at `now`.
constexpr std::int64_t liveness_cutoff(std::int64_t now) { return sat_sub(now, kWorkerLivenessMs); }

// Writes the worker's row whole (status "active", last_heartbeat = started_at =
// now), replacing any row of the same id on both backends alike.
Result<void> register_worker(SqlConn c, const WorkerRegistration& reg, std::int64_t now);
Result<std::vector<statements::WorkerRow>> list_workers(SqlConn c);
Result<void> unregister_worker(SqlConn c, std::string_view worker_id);
// Moves last_heartbeat to now and stores the resource health (absent clears
// it). A worker without a row was reaped: that fails with CoreError::Worker so
// the caller registers again instead of beating into nothing.
Result<void> worker_heartbeat(SqlConn c, std::string_view worker_id,
                              const std::optional<std::string>& resource_health, std::int64_t now);
// "draining" or "active"; a worker without a row is no error.
Result<void> set_worker_status(SqlConn c, std::string_view worker_id, bool draining);
// Deletes the workers whose heartbeat is older than liveness_cutoff(now) and
// returns exactly the ids it deleted (a worker that beat in between is kept
// and not reported).
Result<std::vector<std::string>> reap_dead_workers(SqlConn c, std::int64_t now);
// Ids of the workers whose heartbeat is at or after `cutoff`.
Result<std::vector<std::string>> list_live_workers(SqlConn c, std::int64_t cutoff);

}  // namespace kestal::storage::sql_common
