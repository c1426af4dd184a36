// Token buckets on either SQL backend.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/statements/rate_limits.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The refill and take of one call, on a bucket read (or created full) in the
// same write transaction: tokens refill at `refill_rate` per second for the time
// since last_refill, capped at `capacity` (both the call's values; the stored
// max_tokens and refill_rate keep the creation values); one token is taken when
// at least 1.0 is there. last_refill becomes max(stored, now), so a clock that
// stepped back neither refills nor rewinds the bucket. Returns whether a token
// was taken and leaves the bucket to write back in `bucket`.
bool refill_and_take(statements::RateLimitRow& bucket, double capacity, double refill_rate, std::int64_t now);

// One transaction: read (SQLite) or seed and row-lock (PostgreSQL) the bucket,
// refill_and_take, write it back, commit. The bucket is written also when the
// take is refused.
Result<bool> acquire_rate_token(SqlConn c, std::string_view key, double capacity, double refill_rate,
                                std::int64_t now);

}  // namespace kestal::storage::sql_common
