#include "kestal/schema/statements.hpp"

#include <fmt/format.h>

#include "kestal/sql/quote.hpp"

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
  return fmt::format("SELECT \"version\" FROM {}", sql::quote_ident(table));
}

std::string bookkeeping_insert_statement(std::string_view table, std::string_view version, std::int64_t applied_at,
                                         bool is_postgres) {
  return fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ({}, {}) ON CONFLICT (\"version\") DO NOTHING",
                     sql::quote_ident(table), sql::text_literal(dialect_of(is_postgres), version), applied_at);
}

}  // namespace kestal::schema
