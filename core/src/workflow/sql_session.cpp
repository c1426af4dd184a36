/*
 * Runs one statement text against either SQLite or PostgreSQL. checkout takes a connection from
 * whichever pool the variant holds, and every later call picks its path from the connection type
 * kept in c_. query and execute number the placeholders for PostgreSQL, while script sends its
 * text unchanged to both.
 */
#include "sql_session.hpp"

#include <string>

namespace kestal::workflow {

// Numbers follow the order of appearance, so "a = ? AND b = ?" becomes "a = $1 AND b = $2" and the
// values must be listed in that order. Quotes are not parsed: a "?" inside a string literal is
// numbered too.
std::string rewrite_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  unsigned n = 0;
  for (char ch : text) {
    // "?" is ASCII, so it never occurs inside a multi-byte UTF-8 character:
    // copying bytes keeps every other character whole.
    if (ch == '?') {
      out.push_back('$');
      out += std::to_string(++n);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace detail {

Result<SqlSession> SqlSession::checkout(const SqlWorkflowStore::Pool& pool) {
  if (auto* s = std::get_if<std::shared_ptr<db::SqlitePool>>(&pool)) {
    KESTAL_TRY_ASSIGN(auto c, (*s)->get());
    return SqlSession(std::move(c));
  }
  KESTAL_TRY_ASSIGN(auto c, std::get<std::shared_ptr<db::PostgresPool>>(pool)->get());
  return SqlSession(std::move(c));
}

Result<db::Rows> SqlSession::query(std::string_view sql, const std::vector<db::Param>& values) {
  if (auto* s = std::get_if<db::SqlitePooled>(&c_)) return (*s)->query(sql, values);
  return std::get<db::PostgresPooled>(c_)->query(rewrite_placeholders(sql), values);
}

Result<std::size_t> SqlSession::execute(std::string_view sql, const std::vector<db::Param>& values) {
  if (auto* s = std::get_if<db::SqlitePooled>(&c_)) return (*s)->execute(sql, values);
  return std::get<db::PostgresPooled>(c_)->execute(rewrite_placeholders(sql), values);
}

db::DbResult<void> SqlSession::script(std::string_view sql) {
  return std::visit([&](auto& c) { return c->exec_script(sql); }, c_);
}

bool SqlSession::in_transaction() const {
  return std::visit([](const auto& c) { return c->in_transaction(); }, c_);
}

void SqlSession::mark_broken() {
  std::visit([](auto& c) { c->mark_broken(); }, c_);
}

// Only nullopt becomes NULL; a present but empty text stays a text value.
db::Param opt_text(std::optional<std::string_view> v) { return v ? sql::text(*v) : sql::null_of(sql::Type::Text); }
db::Param opt_text(const std::optional<std::string>& v) { return sql::text_or_null(v); }
db::Param opt_int8(std::optional<std::int64_t> v) { return sql::int8_or_null(v); }
db::Param opt_int4(std::optional<std::int32_t> v) { return sql::int4_or_null(v); }

}  // namespace detail
}  // namespace kestal::workflow
