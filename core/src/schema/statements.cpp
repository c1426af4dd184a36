#include "kestal/schema/statements.hpp"

#include <fmt/format.h>

#include "kestal/db/postgres_connection.hpp"

namespace kestal::schema {

MigrationStatement add_column_statement(bool is_postgres, std::string_view table, const sql::ColumnDef& column) {
  return {sql::add_column(dialect_of(is_postgres), table, column), ToleratedError::DuplicateColumn};
}

MigrationStatement update_statement(bool is_postgres, const sql::SchemaUpdate& update) {
  return {sql::schema_update(dialect_of(is_postgres), update), ToleratedError::None};
}

std::string bookkeeping_table_statement(std::string_view table, bool is_postgres) {
  return sql::create_table(dialect_of(is_postgres),
                           sql::TableDef{std::string(table),
                                         {{"version", sql::ColumnKind::Text, true, std::nullopt, true},
                                          {"applied_at", sql::ColumnKind::BigInt, true, std::nullopt, false}},
                                         {},
                                         true});
}

std::string bookkeeping_select_statement(std::string_view table, bool) {
  return fmt::format("SELECT \"version\" FROM {}", db::quote_ident(table));
}

std::string text_literal(std::string_view text, bool is_postgres) {
  const bool escape_form = is_postgres && text.find_first_of("'\\") != std::string_view::npos;
  std::string out = escape_form ? "E'" : "'";
  for (char c : text) {
    if (c == '\'') out += escape_form ? '\\' : '\'';
    else if (c == '\\' && escape_form) out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string bookkeeping_insert_statement(std::string_view table, std::string_view version, std::int64_t applied_at,
                                         bool is_postgres) {
  return fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ({}, {}) ON CONFLICT (\"version\") DO NOTHING",
                     db::quote_ident(table), text_literal(version, is_postgres), applied_at);
}

}  // namespace kestal::schema
