/*
 * Builds a SqlStorage from a database path or URL, and implements its schema, lock, reaping and
 * basic circuit breaker calls. Opening goes in steps: pool options are made from a size or taken
 * from the caller, the backend opens its database, and the finished backend is moved into a shared
 * SqlStorage. After that, schema calls go straight to the backend, while the rest check out a
 * connection through with_conn.
 */
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/db/postgres_connection.hpp"
#include "kestal/storage/open.hpp"
#include "kestal/storage/sql_common/breakers.hpp"
#include "kestal/storage/sql_common/locks.hpp"
#include "kestal/storage/sql_common/topics.hpp"
#include "kestal/storage/sql_common/workers.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

Result<std::shared_ptr<Storage>> open_sqlite(const std::string& db_path, std::uint32_t pool_size, bool auto_migrate) {
  // The second argument is a PoolOptions, so this picks the overload below and does not call
  // itself.
  return open_sqlite(db_path, db::sqlite_pool_options(pool_size), auto_migrate);
}

Result<std::shared_ptr<Storage>> open_sqlite(const std::string& db_path, const db::PoolOptions& options,
                                             bool auto_migrate) {
  KESTAL_TRY_ASSIGN(auto backend, SqliteStorage::open(db_path, options, auto_migrate));
  return std::make_shared<SqlStorage>(std::move(backend));
}

Result<std::shared_ptr<Storage>> open_postgres(const std::string& db_url, std::uint32_t pool_size,
                                               const std::string& schema, bool auto_migrate) {
  // Refused as a configuration error before a connection is attempted. The check belongs to this
  // overload; the one that takes ready-made options passes them on as they are.
  if (pool_size == 0) return std::unexpected(CoreError::config("pool_size must be at least 1"));
  return open_postgres(db_url, db::postgres_pool_options(pool_size), schema, auto_migrate);
}

Result<std::shared_ptr<Storage>> open_postgres(const std::string& db_url, const db::PoolOptions& options,
                                               const std::string& schema, bool auto_migrate) {
  KESTAL_TRY_ASSIGN(auto backend, PostgresStorage::connect(db_url, options, schema, auto_migrate));
  return std::make_shared<SqlStorage>(std::move(backend));
}

Result<void> SqlStorage::check_text(std::string_view text, std::string_view what) const {
  // The test runs on PostgreSQL alone, whose text type cannot hold a NUL byte, for example; on
  // SQLite the call succeeds for whatever text it gets. The argument named what goes into the
  // error, so that it can say which text was refused.
  if (postgres() && !db::postgres_can_hold(text)) return std::unexpected(db::postgres_text_refused(what).core());
  return {};
}

// ---- SchemaStore ---------------------------------------------------------------

Result<schema::MigrationReport> SqlStorage::migrate() {
  // Migration is a method of the backend, not a statement over a SqlConn, so it bypasses
  // with_conn. The generic lambda is compiled for both backends, which must therefore offer
  // migrate() as a const method with the same return type.
  return std::visit([](const auto& backend) { return backend.migrate(); }, backend_);
}

Result<bool> SqlStorage::is_migrated() {
  return std::visit([](const auto& backend) { return backend.is_migrated(); }, backend_);
}

// ---- ReaperStore ---------------------------------------------------------------

Result<bool> SqlStorage::extend_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) {
  // The current time goes down with ttl_ms and is read after the checkout. A call made at 1000
  // that waits 200 ms for a connection passes 1200, so the wait is not taken out of the lock's
  // lifetime.
  return with_conn([&](SqlConn c) { return sql_common::extend_lock(c, lock_name, owner_id, ttl_ms, now_ms()); });
}

Result<bool> SqlStorage::acquire_lock(std::string_view lock_name, std::string_view owner_id, std::int64_t ttl_ms) {
  return with_conn([&](SqlConn c) { return sql_common::acquire_lock(c, lock_name, owner_id, ttl_ms, now_ms()); });
}

Result<std::vector<std::string>> SqlStorage::reap_dead_workers() {
  // Reads the clock itself, whereas list_live_workers below leaves the choice of cutoff to its
  // caller.
  return with_conn([&](SqlConn c) { return sql_common::reap_dead_workers(c, now_ms()); });
}

Result<std::vector<std::string>> SqlStorage::list_live_workers(std::int64_t cutoff) {
  return with_conn([&](SqlConn c) { return sql_common::list_live_workers(c, cutoff); });
}

Result<std::uint64_t> SqlStorage::reap_ephemeral_subscriptions(std::span<const std::string> live_worker_ids) {
  // The span is passed on as it is, empty or not, and is not copied, so the ids must stay alive
  // until the call returns.
  return with_conn([&](SqlConn c) { return sql_common::reap_ephemeral_subscriptions(c, live_worker_ids, now_ms()); });
}

// ---- BreakerStore --------------------------------------------------------------

Result<std::optional<CircuitBreakerState>> SqlStorage::get_circuit_breaker(std::string_view task_name) {
  return with_conn([&](SqlConn c) { return sql_common::get_circuit_breaker(c, task_name); });
}

Result<void> SqlStorage::save_circuit_breaker(const CircuitBreakerState& state) {
  return with_conn([&](SqlConn c) { return sql_common::save_circuit_breaker(c, state); });
}

}  // namespace kestal::storage
