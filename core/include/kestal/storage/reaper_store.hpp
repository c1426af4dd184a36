// The lock, registry and subscription operations the reaper election and the
// lock renewal of the scheduler stand on (reaper.hpp). One family of the
// Storage seam (storage.hpp); the other lock, worker and topic operations
// live in their own families.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"

namespace kestal {

class ReaperStore {
 public:
  virtual ~ReaperStore() = default;

  // Both answer whether `owner_id` holds the lock afterwards, for ttl_ms from
  // now. extend_lock renews a lock the owner holds; acquire_lock takes a lock
  // that is free or expired.
  virtual Result<bool> extend_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) = 0;
  virtual Result<bool> acquire_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) = 0;
  // Removes the workers whose last heartbeat is more than 30,000 ms old and
  // returns their ids.
  virtual Result<std::vector<std::string>> reap_dead_workers() = 0;
  // The workers whose last heartbeat is at or after `cutoff`.
  virtual Result<std::vector<std::string>> list_live_workers(std::int64_t cutoff) = 0;
  // Removes the ephemeral (not durable) subscriptions owned by a worker not in
  // `live_worker_ids` and created more than 60,000 ms ago; returns how many.
  virtual Result<std::uint64_t> reap_ephemeral_subscriptions(std::span<const std::string> live_worker_ids) = 0;
};

}  // namespace kestal
