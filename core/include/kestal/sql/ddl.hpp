// Schema statements (CREATE TABLE, ADD/DROP COLUMN, CREATE INDEX, DROP, the backfill
// UPDATE) rendered as text. Unlike query statements they quote every identifier
// with double quotes in both dialects, write columns bare and values as literals:
//   CREATE TABLE IF NOT EXISTS "t" ( "id" text NOT NULL PRIMARY KEY, "n" integer NOT NULL DEFAULT 0 )
//   CREATE INDEX IF NOT EXISTS "i" ON "t" ("a", "b" DESC) WHERE "a" IS NOT NULL
// Conditions are expr.hpp expressions: col() renders as the bare quoted column,
// values and lit() as literals, AND chains without parentheses; a predicate that
// is an operand of a comparison, and an OR inside an AND, get parentheses.
// A text literal holding a backslash is written E'..' with the backslash doubled on
// PostgreSQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestal/sql/expr.hpp"
#include "kestal/sql/statement.hpp"

namespace kestal::sql {

enum class ColumnKind : std::uint8_t { Text, Blob, Binary1, Integer, BigInt, Double, Boolean };

// Type word of a kind: SQLite text/blob/blob(1)/integer/integer/double/boolean;
// PostgreSQL text/bytea/bytea/integer/bigint/double precision/bool.
std::string_view type_word(Dialect d, ColumnKind k);

// A default literal: 'text', decimal integer (either width), shortest double, TRUE/FALSE.
using DefaultValue = std::variant<std::string, std::int32_t, std::int64_t, double, bool>;

struct ColumnDef {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  bool not_null = false;
  std::optional<DefaultValue> default_value;
  bool primary_key = false;  // single-column key
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<std::string> primary_key;  // composite key, in order; empty when none
  bool if_not_exists = true;
};

struct IndexColumn {
  std::string name;
  bool descending = false;
};

struct IndexDef {
  std::string name;
  std::string table;
  std::vector<IndexColumn> columns;
  bool unique = false;
  std::optional<Expr> where;  // partial index condition
  bool if_not_exists = true;
  // PostgreSQL: built without holding the table's writers (CREATE INDEX
  // CONCURRENTLY), which runs outside any transaction. SQLite has no such form.
  bool concurrently = false;
};

// A single-assignment UPDATE as schema text: UPDATE "t" SET "c" = <value> [WHERE <cond>].
struct SchemaUpdate {
  std::string table;
  std::string column;
  Expr value;
  std::optional<Expr> where;
};

std::string column_clause(Dialect d, const ColumnDef& c);
std::string create_table(Dialect d, const TableDef& t);
// SQLite: ALTER TABLE "t" ADD COLUMN <clause>; PostgreSQL adds "IF NOT EXISTS".
std::string add_column(Dialect d, std::string_view table, const ColumnDef& c);
// SQLite: ALTER TABLE "t" DROP COLUMN "c"; PostgreSQL: ... DROP COLUMN IF EXISTS "c".
std::string drop_column(Dialect d, std::string_view table, std::string_view column);
std::string create_index(Dialect d, const IndexDef& i);
// `concurrently`: DROP INDEX CONCURRENTLY (PostgreSQL), outside any transaction.
std::string drop_index(std::string_view name, bool if_exists = true, bool concurrently = false);
std::string drop_table(std::string_view name, bool if_exists = true);
std::string schema_update(Dialect d, const SchemaUpdate& u);
// The condition text alone, as it stands after " WHERE " in schema statements.
std::string schema_condition(Dialect d, const Expr& e);

}  // namespace kestal::sql
