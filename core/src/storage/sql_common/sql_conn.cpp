#include "kestal/storage/sql_common/sql_conn.hpp"

#include <algorithm>

namespace kestal::storage::sql_common {

Result<std::size_t> SqlConn::execute(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->execute(st); }, c_);
}

Result<db::Rows> SqlConn::query(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->query(st); }, c_);
}

db::DbResult<std::size_t> SqlConn::try_execute(const sql::Statement& st) {
  return std::visit([&](auto* c) { return c->try_execute(st); }, c_);
}

Result<void> SqlConn::exec_script(std::string_view text) {
  return std::visit([&](auto* c) { return db::to_core(c->exec_script(text)); }, c_);
}

Result<std::size_t> SqlConn::execute(const Result<sql::Statement>& st) {
  if (!st) return std::unexpected(st.error());
  return execute(*st);
}

Result<db::Rows> SqlConn::query(const Result<sql::Statement>& st) {
  if (!st) return std::unexpected(st.error());
  return query(*st);
}

const db::Row* first_row(const db::Rows& rows) { return rows.empty() ? nullptr : &rows[0]; }

Result<std::vector<std::string>> read_texts(const db::Rows& rows) {
  return read_all<std::string>(rows, [](const db::Row& r) { return r.text(0); });
}

Result<std::uint64_t> read_count(const Result<db::Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  const db::Row* r = first_row(*rows);
  if (!r) return std::uint64_t{0};
  auto v = r->opt_i64(0);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v->value_or(0)));
}

Result<std::uint64_t> affected(const Result<std::size_t>& n) {
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint64_t>(*n);
}

}  // namespace kestal::storage::sql_common
