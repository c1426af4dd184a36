#include "kestal/storage/postgres/storage.hpp"

#include <cstdint>
#include <limits>

#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"
#include "kestal/storage/sql_common/archive_old_jobs.hpp"

namespace kestal::storage {

Result<PostgresStorage> PostgresStorage::connect(const std::string& db_url, std::uint32_t pool_size,
                                                 const std::string& schema, bool auto_migrate) {
  return connect(db_url, db::postgres_pool_options(pool_size), schema, auto_migrate);
}

Result<PostgresStorage> PostgresStorage::connect(const std::string& db_url, const db::PoolOptions& options,
                                                 const std::string& schema, bool auto_migrate) {
  KESTAL_TRY(db::validate_schema_name(schema));
  if (options.max_size == 0) return std::unexpected(CoreError::config("pool_size must be at least 1"));
  db::init_tls_once();
  KESTAL_TRY_ASSIGN(auto pool, db::open_postgres_pool(db_url, schema, options));
  PostgresStorage s(schema, std::move(pool));
  if (auto_migrate) {
    KESTAL_TRY(s.migrate());
  }
  return s;
}

// Applies the missing core migrations on one connection, then, on another,
// moves every finished job still in `jobs` to the archive whatever its age
// (the latest possible cutoff) and counts them in `archived_jobs`. A failed
// archive fails the call; the migrations stay applied.
Result<schema::MigrationReport> PostgresStorage::migrate() const {
  schema::MigrationReport report;
  {
    KESTAL_TRY_ASSIGN(auto c, conn());
    KESTAL_TRY(schema::create_schema_pg(*c, schema_));
    KESTAL_TRY_ASSIGN(auto applied,
                      schema::run_migrations_pg(*c, schema::kCoreBookkeepingTable, schema::core_migrations()));
    report.applied = std::move(applied);
  }
  KESTAL_TRY_ASSIGN(auto c, conn());
  KESTAL_TRY_ASSIGN(report.archived_jobs,
                    sql_common::archive_old_jobs(*c, std::numeric_limits<std::int64_t>::max()));
  return report;
}

Result<bool> PostgresStorage::is_migrated() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  return schema::is_migrated(*c);
}

}  // namespace kestal::storage
