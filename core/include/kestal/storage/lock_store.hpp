// Named leases beyond the election pair of reaper_store.hpp (extend_lock,
// acquire_lock): release, inspection and the reaping of expired rows. One
// family of the Storage seam (storage.hpp). A lock is held while
// now < expires_at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"

namespace kestal {

// A stored lock row, expired or not.
struct LockInfo {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const LockInfo&) const = default;
};

class LockStore {
 public:
  virtual ~LockStore() = default;

  // Deletes the row when it names `owner_id` (expired or not).
  virtual Result<bool> release_lock(std::string_view lock_name, std::string_view owner_id) = 0;
  virtual Result<std::optional<LockInfo>> get_lock_info(std::string_view lock_name) = 0;
  // Deletes every row with expires_at <= now; returns how many.
  virtual Result<std::uint64_t> reap_expired_locks(std::int64_t now) = 0;
};

}  // namespace kestal
