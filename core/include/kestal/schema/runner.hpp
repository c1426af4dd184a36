// Applies the missing migrations of a list, each in its own transaction, and
// records each one in a bookkeeping table in that same transaction.
//
// Several processes may migrate one database at the same time: on PostgreSQL
// the run holds an advisory lock (keyed on the schema and the bookkeeping
// table) and reads the applied set under it; on SQLite every migration runs in
// an immediate transaction that first checks again whether another connection
// has recorded it meanwhile. A migration is applied and recorded exactly once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/model/error.hpp"
#include "kestal/schema/migration.hpp"

namespace kestal::schema {

// Returns the names applied by this run, in order. A list holding one name
// twice fails with CoreError::Config "duplicate migration version: {}" before
// anything is applied.
Result<std::vector<std::string>> run_migrations_sqlite(db::SqliteConnection& c, std::string_view table,
                                                       const std::vector<Migration>& migrations);
Result<std::vector<std::string>> run_migrations_pg(db::PostgresConnection& c, std::string_view table,
                                                   const std::vector<Migration>& migrations);

// Applies one migration in its own transaction. Answers false when another
// connection recorded it first (nothing is then applied).
Result<bool> apply_migration_sqlite(db::SqliteConnection& c, const Migration& m, std::string_view table);
Result<bool> apply_migration_pg(db::PostgresConnection& c, const Migration& m, std::string_view table);

// Runs one statement; an error whose message matches the tolerance counts as
// success, and the open transaction goes on.
Result<void> execute_migration_statement(db::SqliteConnection& c, std::string_view sql, ToleratedError tolerate);

Result<std::vector<std::string>> load_applied_versions(db::SqliteConnection& c, std::string_view sql);

// CREATE SCHEMA IF NOT EXISTS "<schema>", serialised with other processes
// creating the same schema (a concurrent CREATE SCHEMA IF NOT EXISTS can
// otherwise fail on the catalog's unique index).
Result<void> create_schema_pg(db::PostgresConnection& c, std::string_view schema);
Result<std::vector<std::string>> load_applied_versions(db::PostgresConnection& c, std::string_view sql);

}  // namespace kestal::schema
