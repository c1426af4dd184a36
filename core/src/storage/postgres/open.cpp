#include "kestal/storage/postgres/storage.hpp"

#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/runner.hpp"
#include "kestal/schema/status.hpp"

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

// Not done here yet: moving the finished jobs still in `jobs` to the archive
// after the run (every one, whatever its age), which fills `archived_jobs` of
// the report; it needs the archive operation of this backend. Until then the
// report counts 0 and finished jobs stay where they are.
Result<schema::MigrationReport> PostgresStorage::migrate() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  KESTAL_TRY(schema::create_schema_pg(*c, schema_));
  KESTAL_TRY_ASSIGN(auto applied,
                    schema::run_migrations_pg(*c, schema::kCoreBookkeepingTable, schema::core_migrations()));
  schema::MigrationReport report;
  report.applied = std::move(applied);
  return report;
}

Result<bool> PostgresStorage::is_migrated() const {
  KESTAL_TRY_ASSIGN(auto c, conn());
  return schema::is_migrated(*c);
}

}  // namespace kestal::storage
