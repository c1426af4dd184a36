// Named leases on either SQL backend. A lock is held while now < expires_at and
// free from expires_at on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/statements/locks.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Takes the lock for `owner_id` until now + ttl_ms (saturating) when the name
// is free or its lease has run out. Answers true only to a caller that now
// holds a live lease it wrote in this call; a held lock, the caller's own
// included, answers false (a holder renews with extend_lock). ttl_ms must be
// positive (CoreError::Config otherwise).
Result<bool> acquire_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms,
                          std::int64_t now);
// Moves expires_at to now + ttl_ms when the row names `owner_id` (also after
// the lease ran out, as long as nobody took it over).
Result<bool> extend_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms,
                         std::int64_t now);
// extend_lock, and acquire_lock when that changed nothing.
Result<bool> acquire_or_extend_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id,
                                    std::int64_t ttl_ms, std::int64_t now);
Result<bool> release_lock(SqlConn c, std::string_view lock_name, std::string_view owner_id);
// The stored row, expired or not.
Result<std::optional<statements::DistributedLockRow>> get_lock_info(SqlConn c, std::string_view lock_name);
// Deletes every row with expires_at <= now; returns how many.
Result<std::uint64_t> reap_expired_locks(SqlConn c, std::int64_t now);

}  // namespace kestal::storage::sql_common
