// A checked-out connection of either SQL dialect, seen through one small
// interface so that an operation is written once for both backends and
// branches on dialect() only where the two differ. It borrows the connection;
// the caller keeps it checked out for the operation's duration (SqlStorage
// does this in its with_conn helper).
//
//   return with_conn([&](SqlConn c) { return sql_common::acquire_lock(c, name, owner, ttl_ms, now_ms()); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <type_traits>
#include <variant>

#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/db/transaction.hpp"
#include "kestal/model/error.hpp"
#include "kestal/sql/statement.hpp"

namespace kestal::storage::sql_common {

class SqlConn {
 public:
  SqlConn(db::SqliteConnection& c) : c_(&c) {}    // NOLINT(google-explicit-constructor)
  SqlConn(db::PostgresConnection& c) : c_(&c) {}  // NOLINT(google-explicit-constructor)

  sql::Dialect dialect() const {
    return std::holds_alternative<db::SqliteConnection*>(c_) ? sql::Dialect::Sqlite : sql::Dialect::Postgres;
  }
  bool postgres() const { return dialect() == sql::Dialect::Postgres; }

  Result<std::size_t> execute(const sql::Statement& st);
  Result<db::Rows> query(const sql::Statement& st);
  // The same for a statement whose composition may have failed.
  Result<std::size_t> execute(const Result<sql::Statement>& st);
  Result<db::Rows> query(const Result<sql::Statement>& st);
  // The database's own error, for callers that tell a constraint violation
  // (DbError::unique_violation()) from other failures.
  db::DbResult<std::size_t> try_execute(const sql::Statement& st);
  // Statements run together, answered in order: on PostgreSQL in one round
  // trip (a BEGIN that waits goes along), on SQLite one after another. The
  // first failure is the answer and the statements after it do not run.
  Result<std::vector<db::Answer>> run_together(std::span<const sql::Statement> statements);
  // run_together as the last step of a write transaction's body: on
  // PostgreSQL the COMMIT goes in the same round trip, so nothing may follow
  // it in the body (a failure after it no longer undoes its writes).
  Result<std::vector<db::Answer>> run_together_then_commit(std::span<const sql::Statement> statements);
  // Runs statements without binds (transaction control, DDL).
  Result<void> exec_script(std::string_view text);

  // The connection of the dialect, for the few steps written per dialect.
  db::SqliteConnection* sqlite() const {
    auto p = std::get_if<db::SqliteConnection*>(&c_);
    return p ? *p : nullptr;
  }
  db::PostgresConnection* postgres_conn() const {
    auto p = std::get_if<db::PostgresConnection*>(&c_);
    return p ? *p : nullptr;
  }

  // Runs `body(SqlConn)` in one write transaction: SQLite opens it with
  // `sqlite_mode` (IMMEDIATE or EXCLUSIVE), PostgreSQL with a plain BEGIN.
  // Inside an open transaction it runs as a savepoint of it.
  template <class F>
  auto write_transaction(db::TxMode sqlite_mode, F&& body) -> std::invoke_result_t<F, SqlConn> {
    if (auto* s = std::get_if<db::SqliteConnection*>(&c_))
      return db::detail::run_transaction(**s, sqlite_mode,
                                         [&](db::SqliteConnection& c) { return body(SqlConn(c)); });
    return db::detail::run_transaction(*std::get<db::PostgresConnection*>(c_), sqlite_mode,
                                       [&](db::PostgresConnection& c) { return body(SqlConn(c)); });
  }

 private:
  std::variant<db::SqliteConnection*, db::PostgresConnection*> c_;
};

// SQLite prepares a statement with an id list afresh on every run (its text
// follows the list's length), and preparing costs more than running it. The
// job path runs the same few of them with short lists again and again: up to
// this length their prepared forms are kept on the connection, one per
// length.
inline constexpr std::size_t kKeptListLength = 16;
inline sql::Statement kept_prepared(SqlConn c, sql::Statement st, std::size_t list_length) {
  if (!c.postgres() && list_length <= kKeptListLength) st.cacheable = true;
  return st;
}
inline Result<sql::Statement> kept_prepared(SqlConn c, Result<sql::Statement> st, std::size_t list_length) {
  if (st && !c.postgres() && list_length <= kKeptListLength) st->cacheable = true;
  return st;
}

// The single row of a read that yields at most one, or nothing.
const db::Row* first_row(const db::Rows& rows);

using db::read_all;
using db::RowReader;

// The text column 0 of every row (lists of ids).
Result<std::vector<std::string>> read_texts(const db::Rows& rows);
// Result<size_t> of a change as an unsigned count.
Result<std::uint64_t> affected(const Result<std::size_t>& n);

}  // namespace kestal::storage::sql_common
