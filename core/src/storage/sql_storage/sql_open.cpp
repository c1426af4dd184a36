/*
 * Opens a SQLite or PostgreSQL database and returns two things built on the same backend: a
 * SqlStorage, and the connection pool for code that uses it directly. A failed open returns its
 * error before either exists.
 */
#include "kestal/storage/sql_open.hpp"

#include "sql_storage.hpp"

namespace kestal::storage {

Result<OpenedSql> open_sqlite_shared(const std::string& db_path, std::uint32_t pool_size, bool auto_migrate,
                                     std::chrono::milliseconds busy_timeout) {
  db::PoolOptions options = db::sqlite_pool_options(pool_size);
  // Replaces the busy timeout in the options made from pool_size and leaves their other values
  // alone.
  options.busy_timeout = busy_timeout;
  KESTAL_TRY_ASSIGN(auto backend, SqliteStorage::open(db_path, options, auto_migrate));
  // Must be fetched before the next line moves the backend away.
  SharedSqlPool pool = backend.pool();
  return OpenedSql{std::make_shared<SqlStorage>(std::move(backend)), std::move(pool)};
}

Result<OpenedSql> open_postgres_shared(const std::string& db_url, std::uint32_t pool_size, const std::string& schema,
                                       bool auto_migrate) {
  if (pool_size == 0) return std::unexpected(CoreError::config("pool_size must be at least 1"));
  KESTAL_TRY_ASSIGN(auto backend,
                    PostgresStorage::connect(db_url, db::postgres_pool_options(pool_size), schema, auto_migrate));
  SharedSqlPool pool = backend.pool();
  return OpenedSql{std::make_shared<SqlStorage>(std::move(backend)), std::move(pool)};
}

}  // namespace kestal::storage
