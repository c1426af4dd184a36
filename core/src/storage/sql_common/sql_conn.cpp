/*
 * Gives the storage functions one connection interface over the backends. The variant holds
 * pointers, and each call is forwarded to the connection that is set. Small helpers for reading
 * rows and counts follow.
 */
#include "kestal/storage/sql_common/sql_conn.hpp"

#include <algorithm>

namespace kestal::storage::sql_common {

Result<std::size_t> SqlConn::execute(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->execute(st); }, c_);
}

Result<db::Rows> SqlConn::query(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->query(st); }, c_);
}

// Keeps the database layer's own error type, for callers that must inspect the failure before it
// becomes a core error.
db::DbResult<std::size_t> SqlConn::try_execute(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->try_execute(st); }, c_);
}

Result<std::vector<db::Answer>> SqlConn::run_together(std::span<const sql::Statement> statements) {
  return std::visit([&](auto* c) { return db::to_core(c->try_run_all(statements)); }, c_);
}

// Only the PostgreSQL path commits along with the statements. Otherwise they just run, and no
// commit is issued here.
Result<std::vector<db::Answer>> SqlConn::run_together_then_commit(std::span<const sql::Statement> statements) {
  if (auto* pg = postgres_conn()) return db::to_core(pg->try_run_all_then_commit(statements));
  return run_together(statements);
}

Result<void> SqlConn::exec_script(std::string_view text) {
  return std::visit([&](auto* c) { return db::to_core(c->exec_script(text)); }, c_);
}

// Lets a statement builder that can fail be passed straight in; its error returns before anything
// runs.
Result<std::size_t> SqlConn::execute(const Result<sql::Statement>& st) {
  KESTAL_TRY(st);
  return execute(*st);
}

Result<db::Rows> SqlConn::query(const Result<sql::Statement>& st) {
  KESTAL_TRY(st);
  return query(*st);
}

// The pointer refers into `rows` and is valid only as long as they live.
const db::Row* first_row(const db::Rows& rows) { return rows.empty() ? nullptr : &rows[0]; }

Result<std::vector<std::string>> read_texts(const db::Rows& rows) {
  return read_all<std::string>(rows, [](const db::Row& r) { return r.text(0); });
}

Result<std::uint64_t> affected(const Result<std::size_t>& n) {
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint64_t>(*n);
}

}  // namespace kestal::storage::sql_common
