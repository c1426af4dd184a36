/*
 * Renders schema statements for SQLite and PostgreSQL, such as creating tables, adding columns and
 * building indexes. Each statement builder opens a Renderer in Schema style, appends keywords and
 * identifiers in order and ends in finish_text. That step keeps only the text, so a value must be
 * written into the statement itself; one left as a bind would be lost.
 */
#include "kestal/sql/ddl.hpp"

#include <fmt/format.h>

#include "render.hpp"

namespace kestal::sql {
namespace {

// Picks the typed Value by exact type match, so a new alternative in DefaultValue needs its own
// branch here.
Value default_literal(const DefaultValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return text(x);
        if constexpr (std::is_same_v<T, std::int32_t>) return int4(x);
        if constexpr (std::is_same_v<T, std::int64_t>) return int8(x);
        if constexpr (std::is_same_v<T, double>) return float8(x);
        if constexpr (std::is_same_v<T, bool>) return boolean(x);
      },
      v);
}

// Shared by create_table, add_column and column_clause, so the three spell a column alike. A
// required BigInt column on PostgreSQL becomes its name followed by bigint NOT NULL.
void column_clause_into(Renderer& r, const ColumnDef& c) {
  r.ident(c.name);
  r.raw(" ");
  r.raw(type_word(r.dialect(), c.kind));
  if (c.not_null) r.raw(" NOT NULL");
  if (c.default_value) {
    r.raw(" DEFAULT ");
    r.literal(default_literal(*c.default_value));
  }
  if (c.primary_key) r.raw(" PRIMARY KEY");
}

std::string finish_text(Renderer&& r) { return std::move(r).finish().text; }

}  // namespace

std::string_view type_word(Dialect d, ColumnKind k) {
  const bool pg = d == Dialect::Postgres;
  switch (k) {
    case ColumnKind::Text: return "text";
    case ColumnKind::Blob: return pg ? "bytea" : "blob";
    case ColumnKind::Binary1: return pg ? "bytea" : "blob(1)";
    case ColumnKind::Integer: return "integer";
    // SQLite integers hold 64 bits under either word, but only a column declared as integer can
    // become the rowid alias when it is the primary key.
    case ColumnKind::BigInt: return pg ? "bigint" : "integer";
    case ColumnKind::Double: return pg ? "double precision" : "double";
    case ColumnKind::Boolean: return pg ? "bool" : "boolean";
  }
  return "text";
}

std::string column_clause(Dialect d, const ColumnDef& c) {
  Renderer r(d, Renderer::Style::Schema);
  column_clause_into(r, c);
  return finish_text(std::move(r));
}

std::string create_table(Dialect d, const TableDef& t) {
  Renderer r(d, Renderer::Style::Schema);
  r.raw(t.if_not_exists ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ");
  r.ident(t.name);
  r.raw(" ( ");
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    if (i) r.raw(", ");
    column_clause_into(r, t.columns[i]);
  }
  // Meant for keys over several columns. A column with primary_key set has already written its own
  // clause, and both databases refuse a second key.
  if (!t.primary_key.empty()) {
    r.raw(", PRIMARY KEY (");
    for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
      if (i) r.raw(", ");
      r.ident(t.primary_key[i]);
    }
    r.raw(")");
  }
  r.raw(" )");
  return finish_text(std::move(r));
}

std::string add_column(Dialect d, std::string_view table, const ColumnDef& c) {
  Renderer r(d, Renderer::Style::Schema);
  r.raw("ALTER TABLE ");
  r.ident(table);
  r.raw(d == Dialect::Postgres ? " ADD COLUMN IF NOT EXISTS " : " ADD COLUMN ");
  column_clause_into(r, c);
  return finish_text(std::move(r));
}

std::string drop_column(Dialect d, std::string_view table, std::string_view column) {
  Renderer r(d, Renderer::Style::Schema);
  r.raw("ALTER TABLE ");
  r.ident(table);
  // SQLite has no IF EXISTS for columns, so dropping a missing one fails there and is skipped on
  // PostgreSQL.
  r.raw(d == Dialect::Postgres ? " DROP COLUMN IF EXISTS " : " DROP COLUMN ");
  r.ident(column);
  return finish_text(std::move(r));
}

std::string create_index(Dialect d, const IndexDef& i) {
  Renderer r(d, Renderer::Style::Schema);
  r.raw(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ");
  // SQLite does not know the keyword, so the flag has no effect there. PostgreSQL refuses a
  // concurrent build inside a transaction block.
  if (i.concurrently && d == Dialect::Postgres) r.raw("CONCURRENTLY ");
  if (i.if_not_exists) r.raw("IF NOT EXISTS ");
  r.ident(i.name);
  r.raw(" ON ");
  r.ident(i.table);
  r.raw(" (");
  for (std::size_t k = 0; k < i.columns.size(); ++k) {
    if (k) r.raw(", ");
    r.ident(i.columns[k].name);
    if (i.columns[k].descending) r.raw(" DESC");
  }
  r.raw(")");
  // A condition makes this a partial index, which covers only the matching rows.
  if (i.where) {
    r.raw(" WHERE ");
    r.expr(*i.where);
  }
  return finish_text(std::move(r));
}

// The words in what must end with a space, because IF EXISTS or the name follows directly.
static std::string drop(std::string_view what, std::string_view name, bool if_exists) {
  Renderer r(Dialect::Postgres, Renderer::Style::Schema);
  r.raw(what);
  if (if_exists) r.raw("IF EXISTS ");
  r.ident(name);
  return finish_text(std::move(r));
}

std::string drop_index(std::string_view name, bool if_exists, bool concurrently) {
  // Only PostgreSQL understands CONCURRENTLY, and no dialect is passed in to filter it, so callers
  // set the flag for that database alone.
  return drop(concurrently ? "DROP INDEX CONCURRENTLY " : "DROP INDEX ", name, if_exists);
}
std::string drop_table(std::string_view name, bool if_exists) { return drop("DROP TABLE ", name, if_exists); }

std::string schema_update(Dialect d, const SchemaUpdate& u) {
  Renderer r(d, Renderer::Style::Schema);
  r.raw("UPDATE ");
  r.ident(u.table);
  r.raw(" SET ");
  r.ident(u.column);
  r.raw(" = ");
  r.expr(u.value);
  // Without a condition the update touches all rows of the table.
  if (u.where) {
    r.raw(" WHERE ");
    r.expr(*u.where);
  }
  return finish_text(std::move(r));
}

std::string schema_condition(Dialect d, const Expr& e) {
  Renderer r(d, Renderer::Style::Schema);
  r.expr(e);
  return finish_text(std::move(r));
}

}  // namespace kestal::sql
