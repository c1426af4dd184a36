#include "kestal/schema/statements.hpp"

#include <fmt/format.h>

#include "kestal/sql/quote.hpp"

namespace kestal::schema {

MigrationStatement add_column_statement(sql::Dialect d, std::string_view table, const sql::ColumnDef& column) {
  return {sql::add_column(d, table, column), ToleratedError::DuplicateColumn};
}

MigrationStatement update_statement(sql::Dialect d, const sql::SchemaUpdate& update) {
  return {sql::schema_update(d, update), ToleratedError::None};
}

std::string bookkeeping_table_statement(sql::Dialect d, std::string_view table) {
  return sql::create_table(d,
                           sql::TableDef{std::string(table),
                                         {{"version", sql::ColumnKind::Text, true, std::nullopt, true},
                                          {"applied_at", sql::ColumnKind::BigInt, true, std::nullopt, false}},
                                         {},
                                         true});
}

std::string bookkeeping_select_statement(sql::Dialect, std::string_view table) {
  return fmt::format("SELECT \"version\" FROM {}", sql::quote_ident(table));
}

std::string bookkeeping_insert_statement(sql::Dialect d, std::string_view table, std::string_view version,
                                         std::int64_t applied_at) {
  return fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ({}, {}) ON CONFLICT (\"version\") DO NOTHING",
                     sql::quote_ident(table), sql::text_literal(d, version), applied_at);
}

}  // namespace kestal::schema
