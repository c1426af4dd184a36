// Statements over token buckets (`rate_limits`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

struct RateLimitRow {
  std::string key;
  double tokens = 0;
  double max_tokens = 0;   // the capacity of the call that created the bucket
  double refill_rate = 0;  // tokens per second, from the call that created the bucket
  std::int64_t last_refill = 0;

  bool operator==(const RateLimitRow&) const = default;
};

// SQLite: the bucket of one key, LIMIT 1.
sql::Statement select_rate_limit(std::string_view key);
// PostgreSQL, fixed text: a full bucket unless the key has one ($2 fills tokens and max_tokens).
sql::Statement insert_rate_limit_if_absent(std::string_view key, double capacity, double refill_rate,
                                           std::int64_t now);
// PostgreSQL, fixed text: the bucket, row-locked until the transaction ends. Read by column name.
sql::Statement select_rate_limit_for_update(std::string_view key);
// PostgreSQL INSERT ... ON CONFLICT (key) DO UPDATE SET all five; SQLite REPLACE INTO.
Result<sql::Statement> save_rate_limit(sql::Dialect d, const RateLimitRow& row);

}  // namespace kestal::statements
