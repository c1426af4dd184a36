// Applies the missing migrations of a list, each in its own transaction, and
// records each one in a bookkeeping table in that same transaction.
//
// Several processes may migrate one database at the same time: on PostgreSQL
// the run holds an advisory lock (keyed on the schema and the bookkeeping
// table) and reads the applied set under it; on SQLite every migration runs in
// an immediate transaction that first checks again whether another connection
// has recorded it meanwhile. A migration is applied and recorded exactly once.
//
// A migration made only of index changes (IndexChange) over tables that hold
// rows builds on PostgreSQL without holding the tables' writers: under the
// lock it is recorded together with a mark that its indexes are still to be
// built; once every migration of the list is recorded the lock is let go,
// and its indexes are built and dropped concurrently, each statement on its
// own, an index left invalid by a build that did not finish dropped and built
// again; the mark goes last. A run that stops before that is taken up by the
// next run of this version. Processes of this version hold a second lock of
// their own for their whole run (so that one at a time builds), which they
// wait for by trying it again (an index built concurrently waits for every
// older snapshot, and a session waiting in pg_advisory_lock has one); the
// lock that earlier versions wait for in pg_advisory_lock is never held
// while an index builds. A migration after one that builds concurrently must
// neither need nor drop that one's indexes, which are built after it.
//
// On SQLite such a migration runs each statement in an immediate transaction
// of its own (the record with the last), with a pause after each for other
// programs' writers: the write lock is held for one index's build at a time,
// not for all of them. The run says so in the log beforehand, and how long
// it took.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/sqlite_connection.hpp"
#include "kestal/model/error.hpp"
#include "kestal/schema/migration.hpp"

namespace kestal::schema {

// Returns the names applied by this run, in the order applied (a migration
// built concurrently is named by the run that ends its build, after the
// migrations applied in transactions). A list holding one name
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
