// The PostgreSQL backend's opener: a pool of connections whose search path is
// the storage's schema, and its migrations. The operations are SqlStorage's
// (open.hpp), which checks a connection out of this pool for each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestal/db/postgres_pool.hpp"
#include "kestal/model/error.hpp"
#include "kestal/schema/migration.hpp"

namespace kestal::storage {

class PostgresStorage {
 public:
  static constexpr std::uint32_t kDefaultPoolSize = 10;
  static constexpr const char* kDefaultSchema = "kestal";

  // Checks the schema name and the pool size (0 is refused with
  // CoreError::Config "pool_size must be at least 1"), builds the pool and,
  // when `auto_migrate` is set, migrates before returning.
  static Result<PostgresStorage> connect(const std::string& db_url, std::uint32_t pool_size,
                                         const std::string& schema, bool auto_migrate);
  // The same with explicit pool settings (tests shorten the timeouts).
  static Result<PostgresStorage> connect(const std::string& db_url, const db::PoolOptions& options,
                                         const std::string& schema, bool auto_migrate);

  // One connection for one operation, its search path already set to the
  // schema; CoreError::Pool when none is free in time.
  Result<db::PostgresPooled> conn() const { return pool_->get(); }

  // Creates the schema when missing and applies the missing core migrations,
  // then archives every finished job still in the live table (counted in the
  // report).
  Result<schema::MigrationReport> migrate() const;
  Result<bool> is_migrated() const;

  const std::string& schema() const { return schema_; }
  const std::shared_ptr<db::PostgresPool>& pool() const { return pool_; }

 private:
  PostgresStorage(std::string schema, std::shared_ptr<db::PostgresPool> p)
      : schema_(std::move(schema)), pool_(std::move(p)) {}
  std::string schema_;
  std::shared_ptr<db::PostgresPool> pool_;
};

}  // namespace kestal::storage
