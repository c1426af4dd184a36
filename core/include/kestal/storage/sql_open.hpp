// Opening an SQL storage together with the connection pool it runs on, for
// stores that keep their tables in the queue's own database through that same
// pool (the workflow store). The pool is shared, never duplicated.
//
//   KESTAL_TRY_ASSIGN(auto opened, storage::open_sqlite_shared("/var/lib/app/queue.db", 8, true));
//   auto wf = workflow::workflow_store_of(opened, ns);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "kestal/model/error.hpp"
#include "kestal/storage/storage.hpp"

namespace kestal::db {
template <class Conn>
class Pool;
class SqliteConnection;
class PostgresConnection;
}  // namespace kestal::db

namespace kestal::storage {

using SharedSqlPool = std::variant<std::shared_ptr<db::Pool<db::SqliteConnection>>,
                                   std::shared_ptr<db::Pool<db::PostgresConnection>>>;

struct OpenedSql {
  std::shared_ptr<Storage> storage;
  SharedSqlPool pool;  // the pool `storage` checks its connections out of
};

// As open_sqlite and open_postgres (open.hpp), with the same checks and errors.
// `busy_timeout`: that of the SQLite connections (db::PoolOptions).
Result<OpenedSql> open_sqlite_shared(const std::string& db_path, std::uint32_t pool_size, bool auto_migrate,
                                     std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
Result<OpenedSql> open_postgres_shared(const std::string& db_url, std::uint32_t pool_size, const std::string& schema,
                                       bool auto_migrate);

}  // namespace kestal::storage
