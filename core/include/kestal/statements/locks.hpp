// Statements over named leases (`distributed_locks`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

struct DistributedLockRow {
  std::string lock_name;
  std::string owner_id;
  std::int64_t acquired_at = 0;
  std::int64_t expires_at = 0;

  bool operator==(const DistributedLockRow&) const = default;
};

// Single-row read, LIMIT 1.
sql::Statement select_lock(sql::Dialect d, std::string_view lock_name);
// PostgreSQL only, a fixed text: the row locked for the transaction; a row
// another transaction holds is skipped and reads as absent.
sql::Statement select_lock_for_update(std::string_view lock_name);
// PostgreSQL only: ON CONFLICT (lock_name) DO NOTHING.
Result<sql::Statement> insert_lock_if_absent(const DistributedLockRow& row);
// PostgreSQL only: hands an expired row to a new owner.
Result<sql::Statement> take_over_lock(std::string_view owner_id, std::int64_t acquired_at,
                                      std::int64_t expires_at, std::string_view lock_name);
// SQLite only: REPLACE INTO with all four columns.
Result<sql::Statement> replace_lock(const DistributedLockRow& row);
Result<sql::Statement> update_lock_expiry(sql::Dialect d, std::int64_t expires_at, std::string_view lock_name,
                                          std::string_view owner_id);
sql::Statement delete_owned_lock(sql::Dialect d, std::string_view lock_name, std::string_view owner_id);
sql::Statement delete_expired_locks(sql::Dialect d, std::int64_t now);

}  // namespace kestal::statements
