/*
 * Builds the SQL text that migrations and their bookkeeping table need, without running any of it.
 * Schema changes come from the sql builders and are paired with the error that may be ignored when
 * they run; the bookkeeping statements are formatted here with quoted identifiers and literals.
 * They share the column names version and applied_at, so a rename has to reach each of them.
 */
#include "kestal/schema/statements.hpp"

#include <fmt/format.h>

#include "kestal/sql/quote.hpp"

namespace kestal::schema {

MigrationStatement add_column_statement(sql::Dialect d, std::string_view table, const sql::ColumnDef& column) {
  // SQLite's ADD COLUMN has no IF NOT EXISTS form, so a second run fails there; the tag marks that
  // failure as harmless.
  return {sql::add_column(d, table, column), ToleratedError::DuplicateColumn};
}

MigrationStatement update_statement(sql::Dialect d, const sql::SchemaUpdate& update) {
  return {sql::schema_update(d, update), ToleratedError::None};
}

std::string bookkeeping_table_statement(sql::Dialect d, std::string_view table) {
  // The key sits on the version column itself, so the table-level key list stays empty. The
  // insert's ON CONFLICT needs this uniqueness.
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
  // Recording a version twice keeps the first row and its applied_at.
  return fmt::format("INSERT INTO {} (\"version\", \"applied_at\") VALUES ({}, {}) ON CONFLICT (\"version\") DO NOTHING",
                     sql::quote_ident(table), sql::text_literal(d, version), applied_at);
}

std::string bookkeeping_delete_statement(sql::Dialect d, std::string_view table, std::string_view version) {
  return fmt::format("DELETE FROM {} WHERE \"version\" = {}", sql::quote_ident(table), sql::text_literal(d, version));
}

std::string row_count_statement(const std::vector<std::string>& tables) {
  std::string sum;
  for (const auto& t : tables) sum += fmt::format("{}(SELECT COUNT(*) FROM {})", sum.empty() ? "" : " + ", sql::quote_ident(t));
  // With no tables the result is SELECT 0, so the caller still gets one row.
  return "SELECT " + (sum.empty() ? std::string("0") : sum);
}

std::string index_validity_statement() {
  // An index that does not exist gives no row, while one left behind by a failed concurrent build
  // gives false.
  return "SELECT i.\"indisvalid\" FROM pg_index i JOIN pg_class c ON c.\"oid\" = i.\"indexrelid\" "
         "JOIN pg_namespace n ON n.\"oid\" = c.\"relnamespace\" "
         "WHERE c.\"relname\" = $1 AND n.\"nspname\" = current_schema()";
}

}  // namespace kestal::schema
