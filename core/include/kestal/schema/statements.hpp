// Statement texts the migrations and the runner use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kestal/schema/migration.hpp"
#include "kestal/sql/ddl.hpp"

namespace kestal::schema {

inline sql::Dialect dialect_of(bool is_postgres) {
  return is_postgres ? sql::Dialect::Postgres : sql::Dialect::Sqlite;
}

// ALTER TABLE ... ADD COLUMN (IF NOT EXISTS on PostgreSQL), tolerating an
// existing column on SQLite.
MigrationStatement add_column_statement(bool is_postgres, std::string_view table, const sql::ColumnDef& column);
// A schema UPDATE; tolerates nothing.
MigrationStatement update_statement(bool is_postgres, const sql::SchemaUpdate& update);

// The bookkeeping table: one row per applied migration (version, applied_at).
std::string bookkeeping_table_statement(std::string_view table, bool is_postgres);
std::string bookkeeping_select_statement(std::string_view table, bool is_postgres);
std::string bookkeeping_insert_statement(std::string_view table, std::string_view version, std::int64_t applied_at,
                                         bool is_postgres);

}  // namespace kestal::schema
