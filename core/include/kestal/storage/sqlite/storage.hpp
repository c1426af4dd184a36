// The SQLite backend's opener: a pool of connections to one database file and
// its migrations. The operations are SqlStorage's (open.hpp), which checks a
// connection out of this pool for each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestal/db/sqlite_pool.hpp"
#include "kestal/model/error.hpp"
#include "kestal/schema/migration.hpp"

namespace kestal::storage {

class SqliteStorage {
 public:
  // The pool size the storage handle always passes.
  static constexpr std::uint32_t kPoolSize = 8;

  // Opens the pool over `db_path` (with the backend's pool settings) and, when
  // `auto_migrate` is set, migrates before returning.
  static Result<SqliteStorage> open(const std::string& db_path, std::uint32_t max_size, bool auto_migrate);
  // The same with explicit pool settings (tests shorten the timeouts).
  static Result<SqliteStorage> open(const std::string& db_path, const db::PoolOptions& options, bool auto_migrate);

  // One connection for one operation; CoreError::Pool when none is free in time.
  Result<db::SqlitePooled> conn() const { return pool_->get(); }

  // Applies the missing core migrations on one connection, then archives every
  // finished job still in the live table (counted in the report).
  Result<schema::MigrationReport> migrate() const;
  Result<bool> is_migrated() const;

  const std::shared_ptr<db::SqlitePool>& pool() const { return pool_; }

 private:
  explicit SqliteStorage(std::shared_ptr<db::SqlitePool> p) : pool_(std::move(p)) {}
  std::shared_ptr<db::SqlitePool> pool_;
};

}  // namespace kestal::storage
