#include "kestal/storage/sqlite/storage.hpp"

#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"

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

// Not done here yet: moving the finished jobs still in `jobs` to the archive
// after the run (every one, whatever its age), which fills `archived_jobs` of
// the report; it needs the archive operation of this backend. Until then the
// report counts 0 and finished jobs stay where they are.
Result<schema::MigrationReport> SqliteStorage::migrate() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  KESTAL_TRY_ASSIGN(auto applied,
                    schema::run_migrations_sqlite(*c, schema::kCoreBookkeepingTable, schema::core_migrations()));
  schema::MigrationReport report;
  report.applied = std::move(applied);
  return report;
}

Result<bool> SqliteStorage::is_migrated() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  return schema::is_migrated(*c);
}

}  // namespace kestal::storage
