#include "kestal/storage/sqlite/storage.hpp"

#include <cstdint>
#include <limits>

#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"
#include "kestal/storage/sql_common/archive_old_jobs.hpp"

namespace kestal::storage {

Result<SqliteStorage> SqliteStorage::open(const std::string& db_path, std::uint32_t max_size, bool auto_migrate) {
  return open(db_path, db::sqlite_pool_options(max_size), auto_migrate);
}

Result<SqliteStorage> SqliteStorage::open(const std::string& db_path, const db::PoolOptions& options,
                                          bool auto_migrate) {
  KESTAL_TRY_ASSIGN(auto pool, db::open_sqlite_pool(db_path, options));
  SqliteStorage s(std::move(pool));
  if (auto_migrate) {
    // On failure the storage (and with it the pool) is dropped here.
    KESTAL_TRY(s.migrate());
  }
  return s;
}

// Applies the missing core migrations on one connection, then, on another,
// moves every finished job still in `jobs` to the archive whatever its age
// (the latest possible cutoff) and counts them in `archived_jobs`. A failed
// archive fails the call; the migrations stay applied.
Result<schema::MigrationReport> SqliteStorage::migrate() const {
  schema::MigrationReport report;
  {
    KESTAL_TRY_ASSIGN(auto c, conn());
    KESTAL_TRY_ASSIGN(auto applied,
                      schema::run_migrations_sqlite(*c, schema::kCoreBookkeepingTable, schema::core_migrations()));
    report.applied = std::move(applied);
  }
  KESTAL_TRY_ASSIGN(auto c, conn());
  KESTAL_TRY_ASSIGN(report.archived_jobs,
                    sql_common::archive_old_jobs(*c, std::numeric_limits<std::int64_t>::max()));
  return report;
}

Result<bool> SqliteStorage::is_migrated() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  return schema::is_migrated(*c);
}

}  // namespace kestal::storage
