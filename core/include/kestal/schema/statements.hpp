// Statement texts the migrations and the runner use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/schema/migration.hpp"
#include "kestal/sql/ddl.hpp"

namespace kestal::schema {

// ALTER TABLE ... ADD COLUMN (IF NOT EXISTS on PostgreSQL), tolerating an
// existing column on SQLite.
MigrationStatement add_column_statement(sql::Dialect d, std::string_view table, const sql::ColumnDef& column);
// A schema UPDATE; tolerates nothing.
MigrationStatement update_statement(sql::Dialect d, const sql::SchemaUpdate& update);

// The bookkeeping table: one row per applied migration (version, applied_at).
std::string bookkeeping_table_statement(sql::Dialect d, std::string_view table);
std::string bookkeeping_select_statement(sql::Dialect d, std::string_view table);
std::string bookkeeping_insert_statement(sql::Dialect d, std::string_view table, std::string_view version,
                                         std::int64_t applied_at);
std::string bookkeeping_delete_statement(sql::Dialect d, std::string_view table, std::string_view version);

// The rows the tables hold together: one row, one count.
std::string row_count_statement(const std::vector<std::string>& tables);
// PostgreSQL: whether an index of this name in the current schema is valid
// (no row: no such index); binds the name as $1.
std::string index_validity_statement();

}  // namespace kestal::schema
