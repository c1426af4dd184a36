#include "kestal/schema/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "kestal/db/postgres_pool.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/schema/statements.hpp"
#include "kestal/sql/quote.hpp"

namespace kestal::schema {

namespace {

// The migrations sorted by name (byte order), refusing a name given twice.
Result<std::vector<const Migration*>> sorted_unique(const std::vector<Migration>& migrations) {
  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Migration* a, const Migration* b) { return a->name < b->name; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name)
      return std::unexpected(CoreError::config(fmt::format("duplicate migration version: {}", sorted[i]->name)));
  }
  return sorted;
}

std::string recorded_check_text(std::string_view table, const char* marker) {
  return fmt::format("SELECT 1 FROM {} WHERE \"version\" = {}", sql::quote_ident(table), marker);
}

template <class Conn>
Result<std::vector<std::string>> read_versions(Conn& c, std::string_view sql) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(sql, {}, false));
  return db::read_all<std::string>(rows, [](const db::Row& r) { return r.text(0); });
}

// Applies the sorted list in order; `apply` answers whether it applied the
// migration (false: another connection recorded it first).
template <class Apply>
Result<std::vector<std::string>> apply_missing(const std::vector<std::string>& versions,
                                               const std::vector<const Migration*>& sorted, Apply&& apply) {
  const std::unordered_set<std::string> applied(versions.begin(), versions.end());
  std::vector<std::string> out;
  for (const Migration* m : sorted) {
    if (applied.contains(m->name)) continue;
    KESTAL_TRY_ASSIGN(auto r, apply(*m));
    if (r) out.push_back(m->name);
  }
  return out;
}

// A session-level advisory lock keyed on a text (hashed by the server), so that
// processes sharing a database serialise their schema changes.
constexpr const char* kLockSql = "SELECT pg_advisory_lock(hashtextextended($1, 0))";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock(hashtextextended($1, 0))";

Result<std::string> pg_lock_key(db::PostgresConnection& c, std::string_view what) {
  KESTAL_TRY_ASSIGN(auto rows, c.query("SELECT current_schema()", {}, false));
  std::string schema;
  if (!rows.empty()) {
    KESTAL_TRY_ASSIGN(auto s, rows[0].opt_text(0));
    schema = s.value_or("");
  }
  return fmt::format("kestal:migrate:{}:{}", schema, what);
}

// Migrations wait here for other processes' migrations and may build indexes
// over large tables: they run under the bound of long work, not the command
// time-out of single operations.
template <class F>
auto with_pg_lock(db::PostgresConnection& c, const std::string& key, F&& body) -> std::invoke_result_t<F> {
  return db::with_command_timeout(c, db::PostgresConnection::kLongCommandTimeout, [&]() -> std::invoke_result_t<F> {
    const std::vector<db::Param> binds{sql::text(key)};
    KESTAL_TRY(c.query(kLockSql, binds, false));
    auto r = body();
    auto u = c.query(kUnlockSql, binds, false);
    bool released = false;
    if (u && !u->empty()) released = (*u)[0].boolean(0).value_or(false);
    // A connection that still holds the lock must not go back to the pool.
    if (!released) c.mark_broken();
    if (r && !u) return std::unexpected(std::move(u.error()));
    return r;
  });
}

}  // namespace

Result<void> execute_migration_statement(db::SqliteConnection& c, std::string_view sql, ToleratedError tolerate) {
  auto r = c.exec_script(sql);
  if (r) return {};
  const std::string& msg = r.error().message;
  if (tolerate == ToleratedError::DuplicateColumn && msg.find("duplicate column") != std::string::npos) return {};
  if (tolerate == ToleratedError::NoSuchColumn && msg.find("no such column") != std::string::npos) return {};
  return std::unexpected(r.error().core());
}

Result<std::vector<std::string>> load_applied_versions(db::SqliteConnection& c, std::string_view sql) {
  return read_versions(c, sql);
}

Result<std::vector<std::string>> load_applied_versions(db::PostgresConnection& c, std::string_view sql) {
  return read_versions(c, sql);
}

Result<bool> apply_migration_sqlite(db::SqliteConnection& c, const Migration& m, std::string_view table) {
  // An immediate transaction holds the write lock from its start: a second
  // connection migrating the same file waits here, then sees the record.
  return db::transaction(c, db::TxMode::Immediate, [&](db::SqliteConnection& tx) -> Result<bool> {
    const std::vector<db::Param> binds{sql::text(m.name)};
    KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "?"), binds));
    if (!seen.empty()) return false;
    for (const auto& st : m.up(sql::Dialect::Sqlite)) {
      KESTAL_TRY(execute_migration_statement(tx, st.sql, st.tolerate));
    }
    auto insert = bookkeeping_insert_statement(sql::Dialect::Sqlite, table, m.name, now_ms());
    KESTAL_TRY(execute_migration_statement(tx, insert, ToleratedError::None));
    return true;
  });
}

Result<bool> apply_migration_pg(db::PostgresConnection& c, const Migration& m, std::string_view table) {
  return db::transaction(c, [&](db::PostgresConnection& tx) -> Result<bool> {
    const std::vector<db::Param> binds{sql::text(m.name)};
    KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "$1"), binds, false));
    if (!seen.empty()) return false;
    // PostgreSQL needs no tolerance: its statements carry IF NOT EXISTS.
    for (const auto& st : m.up(sql::Dialect::Postgres)) {
      if (auto r = tx.exec_script(st.sql); !r) return std::unexpected(r.error().core());
    }
    if (auto r = tx.exec_script(bookkeeping_insert_statement(sql::Dialect::Postgres, table, m.name, now_ms())); !r)
      return std::unexpected(r.error().core());
    return true;
  });
}

Result<std::vector<std::string>> run_migrations_sqlite(db::SqliteConnection& c, std::string_view table,
                                                       const std::vector<Migration>& migrations) {
  KESTAL_TRY(execute_migration_statement(c, bookkeeping_table_statement(sql::Dialect::Sqlite, table), ToleratedError::None));
  KESTAL_TRY_ASSIGN(auto versions, load_applied_versions(c, bookkeeping_select_statement(sql::Dialect::Sqlite, table)));
  KESTAL_TRY_ASSIGN(auto sorted, sorted_unique(migrations));
  return apply_missing(versions, sorted, [&](const Migration& m) { return apply_migration_sqlite(c, m, table); });
}

Result<std::vector<std::string>> run_migrations_pg(db::PostgresConnection& c, std::string_view table,
                                                   const std::vector<Migration>& migrations) {
  KESTAL_TRY_ASSIGN(auto key, pg_lock_key(c, table));
  return with_pg_lock(c, key, [&]() -> Result<std::vector<std::string>> {
    if (auto r = c.exec_script(bookkeeping_table_statement(sql::Dialect::Postgres, table)); !r) return std::unexpected(r.error().core());
    // Read under the lock: a run that finished meanwhile is seen whole.
    KESTAL_TRY_ASSIGN(auto versions, load_applied_versions(c, bookkeeping_select_statement(sql::Dialect::Postgres, table)));
    KESTAL_TRY_ASSIGN(auto sorted, sorted_unique(migrations));
    return apply_missing(versions, sorted, [&](const Migration& m) { return apply_migration_pg(c, m, table); });
  });
}

Result<void> create_schema_pg(db::PostgresConnection& c, std::string_view schema) {
  return with_pg_lock(c, fmt::format("kestal:schema:{}", schema), [&]() -> Result<void> {
    if (auto r = c.exec_script("CREATE SCHEMA IF NOT EXISTS " + sql::quote_ident(schema)); !r)
      return std::unexpected(r.error().core());
    return {};
  });
}

}  // namespace kestal::schema
