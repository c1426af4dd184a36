#include "kestal/schema/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

#include "kestal/db/postgres_pool.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/log.hpp"
#include "kestal/schema/statements.hpp"
#include "kestal/sql/quote.hpp"

namespace kestal::schema {

namespace {

// The migrations sorted by name (byte order), refusing a name given twice.
Result<std::vector<const Migration*>> sorted_unique(const std::vector<Migration>& migrations) {
  std::vector<const Migration*> sorted;
  sorted.reserve(migrations.size());
  for (const auto& m : migrations) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Migration* a, const Migration* b) { return a->name < b->name; });
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1]->name == sorted[i]->name)
      return std::unexpected(CoreError::config(fmt::format("duplicate migration version: {}", sorted[i]->name)));
  }
  return sorted;
}

std::string recorded_check_text(std::string_view table, const char* marker) {
  return fmt::format("SELECT 1 FROM {} WHERE \"version\" = {}", sql::quote_ident(table), marker);
}

template <class Conn>
Result<std::vector<std::string>> read_versions(Conn& c, std::string_view sql) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(sql, {}, false));
  return db::read_all<std::string>(rows, [](const db::Row& r) { return r.text(0); });
}

// Applies the sorted list in order; `apply` answers whether it applied the
// migration (false: another connection recorded it first).
template <class Apply>
Result<std::vector<std::string>> apply_missing(const std::vector<std::string>& versions,
                                               const std::vector<const Migration*>& sorted, Apply&& apply) {
  const std::unordered_set<std::string> applied(versions.begin(), versions.end());
  std::vector<std::string> out;
  for (const Migration* m : sorted) {
    if (applied.contains(m->name)) continue;
    KESTAL_TRY_ASSIGN(auto r, apply(*m));
    if (r) out.push_back(m->name);
  }
  return out;
}

// A session-level advisory lock keyed on a text (hashed by the server), so that
// processes sharing a database serialise their schema changes.
constexpr const char* kLockSql = "SELECT pg_advisory_lock(hashtextextended($1, 0))";
constexpr const char* kTryLockSql = "SELECT pg_try_advisory_lock(hashtextextended($1, 0))";
constexpr const char* kUnlockSql = "SELECT pg_advisory_unlock(hashtextextended($1, 0))";

Result<std::string> pg_lock_key(db::PostgresConnection& c, std::string_view what) {
  KESTAL_TRY_ASSIGN(auto rows, c.query("SELECT current_schema()", {}, false));
  std::string schema;
  if (!rows.empty()) {
    KESTAL_TRY_ASSIGN(auto s, rows[0].opt_text(0));
    schema = s.value_or("");
  }
  return fmt::format("kestal:migrate:{}:{}", schema, what);
}

// How a session waits for a lock another session holds.
enum class LockWait {
  // In pg_advisory_lock: woken as soon as the lock is free.
  Block,
  // By trying it again after a pause. A session waiting in pg_advisory_lock
  // is inside a statement, with a snapshot, all the while; an index built
  // concurrently waits, before it is valid, for every snapshot older than
  // its own: a session waiting that way for a lock that the builder holds
  // would wait for the builder while the builder waits for it (the server
  // then ends one of the two as a deadlock). Between tries there is no
  // statement and no snapshot.
  Poll,
};

Result<void> take_pg_lock(db::PostgresConnection& c, const std::vector<db::Param>& binds, LockWait wait) {
  if (wait == LockWait::Block) {
    KESTAL_TRY(c.query(kLockSql, binds, false));
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + db::PostgresConnection::kLongCommandTimeout;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(kTryLockSql, binds, false));
    if (!rows.empty() && rows[0].boolean(0).value_or(false)) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(CoreError::storage(
          "waited 30 minutes for another process's schema change to end; it still holds the schema's lock"));
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// Migrations wait here for other processes' migrations and may build indexes
// over large tables: they run under the bound of long work, not the command
// time-out of single operations.
template <class F>
auto with_pg_lock(db::PostgresConnection& c, const std::string& key, F&& body, LockWait wait = LockWait::Block)
    -> std::invoke_result_t<F> {
  return db::with_command_timeout(c, db::PostgresConnection::kLongCommandTimeout, [&]() -> std::invoke_result_t<F> {
    const std::vector<db::Param> binds{sql::text(key)};
    KESTAL_TRY(take_pg_lock(c, binds, wait));
    auto r = body();
    auto u = c.query(kUnlockSql, binds, false);
    bool released = false;
    if (u && !u->empty()) released = (*u)[0].boolean(0).value_or(false);
    // A connection that still holds the lock must not go back to the pool.
    if (!released) c.mark_broken();
    if (r && !u) return std::unexpected(std::move(u.error()));
    return r;
  });
}

Result<void> exec_pg(db::PostgresConnection& c, std::string_view text) {
  if (auto r = c.exec_script(text); !r) return std::unexpected(r.error().core());
  return {};
}

// A migration made only of index changes (IndexChange).
bool changes_indexes_only(const std::vector<MigrationStatement>& statements) {
  return !statements.empty() &&
         std::all_of(statements.begin(), statements.end(), [](const auto& st) { return st.index.has_value(); });
}

// The tables whose indexes the statements build, each once, in order.
std::vector<std::string> indexed_tables(const std::vector<MigrationStatement>& statements) {
  std::vector<std::string> out;
  for (const auto& st : statements)
    if (st.index && st.index->kind == IndexChange::Kind::Build &&
        std::find(out.begin(), out.end(), st.index->table) == out.end())
      out.push_back(st.index->table);
  return out;
}

std::size_t builds_of(const std::vector<MigrationStatement>& statements) {
  return static_cast<std::size_t>(std::count_if(statements.begin(), statements.end(), [](const auto& st) {
    return st.index && st.index->kind == IndexChange::Kind::Build;
  }));
}

template <class Conn>
Result<std::int64_t> rows_of(Conn& c, const std::vector<std::string>& tables) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(row_count_statement(tables), {}, false));
  if (rows.empty()) return 0;
  return rows[0].i64(0);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? (i + 1 == names.size() ? " and " : ", ") : "") + names[i];
  return out;
}

// What a build of a migration's indexes takes, measured with bench/upgrade.py
// (the eight of migration 0025 over 1,000,000 archived and 160,000 pending
// jobs, on a machine that other work kept busy): for the estimate the log
// gives before the build.
constexpr double kSqliteSecondsPerMillionRows = 9;
constexpr double kPostgresSecondsPerMillionRows = 11;

constexpr std::string_view kLogTarget = "kestal_core::storage";

// Said before a migration builds indexes over filled tables: "upgrading the
// store to <name>: building 8 indexes over the 1160000 rows of jobs,
// archived_jobs and dead_letter, about 10 s at some 9 s a million rows, <how>".
void announce_builds(LogLevel level, const Migration& m, const std::vector<MigrationStatement>& statements,
                     std::int64_t rows, double per_million, std::string_view how) {
  log(level, kLogTarget, "upgrading the store to {}: building {} indexes over the {} rows of {}, about {:.0f} s at some "
      "{:.0f} s a million rows, {}",
      m.name, builds_of(statements), rows, joined(indexed_tables(statements)),
      per_million * static_cast<double>(rows) / 1e6, per_million, how);
}

// And after: "<name> applied in 10.3 s (8.9 s a million rows)".
void report_builds(const Migration& m, std::chrono::steady_clock::time_point start, std::int64_t rows) {
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  KESTAL_INFO(kLogTarget, "{} applied in {:.1f} s{}", m.name, took,
              rows < 10'000 ? std::string()
                            : fmt::format(" ({:.1f} s a million rows)", took * 1e6 / static_cast<double>(rows)));
}

// On PostgreSQL, the row that says a migration's indexes are still to be
// built concurrently, beside the row that records the migration. Earlier
// versions read the bookkeeping as a set of names and pass over a name that
// is none of theirs.
std::string building_mark(std::string_view name) { return std::string(name) + ":building"; }

// Records the migration and its building mark together, so that processes of
// earlier versions take it as applied and leave its indexes alone. Answers
// false when another connection recorded it first.
Result<bool> claim_migration_pg(db::PostgresConnection& c, const Migration& m, std::string_view table) {
  return db::transaction(c, [&](db::PostgresConnection& tx) -> Result<bool> {
    const std::vector<db::Param> binds{sql::text(m.name)};
    KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "$1"), binds, false));
    if (!seen.empty()) return false;
    const auto now = now_ms();
    KESTAL_TRY(exec_pg(tx, bookkeeping_insert_statement(sql::Dialect::Postgres, table, m.name, now)));
    KESTAL_TRY(exec_pg(tx, bookkeeping_insert_statement(sql::Dialect::Postgres, table, building_mark(m.name), now)));
    return true;
  });
}

// Builds and drops a claimed migration's indexes without holding the tables'
// writers, each statement on its own: an index a build that did not finish
// left invalid is dropped and built again. Every step holds when run again,
// so a run cut short is taken up by the next; the building mark goes last.
Result<void> build_concurrently(db::PostgresConnection& c, const Migration& m, std::string_view table) {
  const auto statements = m.up(sql::Dialect::Postgres);
  KESTAL_TRY_ASSIGN(const auto rows, rows_of(c, indexed_tables(statements)));
  announce_builds(LogLevel::Info, m, statements, rows, kPostgresSecondsPerMillionRows,
                  "without holding their writers (CREATE INDEX CONCURRENTLY); each build waits for the transactions "
                  "begun before it, and other processes of this version opening the store wait for the builds");
  const auto start = std::chrono::steady_clock::now();
  for (const auto& st : statements) {
    const IndexChange& ix = *st.index;
    if (ix.kind == IndexChange::Kind::Build) {
      const std::vector<db::Param> binds{sql::text(ix.name)};
      KESTAL_TRY_ASSIGN(auto state, c.query(index_validity_statement(), binds, false));
      if (!state.empty()) {
        KESTAL_TRY_ASSIGN(const bool valid, state[0].boolean(0));
        if (valid) continue;
        KESTAL_WARN(kLogTarget, "index {} was left invalid by a build that did not finish: dropping it and building it again",
                    ix.name);
        KESTAL_TRY(exec_pg(c, sql::drop_index(ix.name, true, true)));
      }
    }
    KESTAL_TRY(exec_pg(c, ix.concurrent_sql));
  }
  KESTAL_TRY(exec_pg(c, bookkeeping_delete_statement(sql::Dialect::Postgres, table, building_mark(m.name))));
  report_builds(m, start, rows);
  return {};
}

}  // namespace

Result<void> execute_migration_statement(db::SqliteConnection& c, std::string_view sql, ToleratedError tolerate) {
  auto r = c.exec_script(sql);
  if (r) return {};
  const std::string& msg = r.error().message;
  if (tolerate == ToleratedError::DuplicateColumn && msg.find("duplicate column") != std::string::npos) return {};
  if (tolerate == ToleratedError::NoSuchColumn && msg.find("no such column") != std::string::npos) return {};
  return std::unexpected(r.error().core());
}

Result<std::vector<std::string>> load_applied_versions(db::SqliteConnection& c, std::string_view sql) {
  return read_versions(c, sql);
}

Result<std::vector<std::string>> load_applied_versions(db::PostgresConnection& c, std::string_view sql) {
  return read_versions(c, sql);
}

Result<bool> apply_migration_sqlite(db::SqliteConnection& c, const Migration& m, std::string_view table) {
  // An immediate transaction holds the write lock from its start: a second
  // connection migrating the same file waits here, then sees the record.
  return db::transaction(c, db::TxMode::Immediate, [&](db::SqliteConnection& tx) -> Result<bool> {
    const std::vector<db::Param> binds{sql::text(m.name)};
    KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "?"), binds));
    if (!seen.empty()) return false;
    for (const auto& st : m.up(sql::Dialect::Sqlite)) {
      KESTAL_TRY(execute_migration_statement(tx, st.sql, st.tolerate));
    }
    auto insert = bookkeeping_insert_statement(sql::Dialect::Sqlite, table, m.name, now_ms());
    KESTAL_TRY(execute_migration_statement(tx, insert, ToleratedError::None));
    return true;
  });
}

namespace {

// A writer of another process that waits for SQLite's write lock looks for it
// again within 20 ms (the engine's busy wait): a pause a little longer lets
// every such writer in.
constexpr auto kWritersTurn = std::chrono::milliseconds(25);

// An index-only migration over filled tables on SQLite: each statement in an
// immediate transaction of its own, the record in the last one, and a pause
// for other writers after each. A build holds the write lock for its one
// index over its table, and its commit counts as a write finishing for the
// writers that wait. Every statement holds when run again, and the reads do
// with any of the indexes: a run cut short is taken up by the next, and a
// second connection that finds the record stops.
Result<bool> apply_index_steps_sqlite(db::SqliteConnection& c, const Migration& m,
                                      const std::vector<MigrationStatement>& statements, std::string_view table) {
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const bool last = i + 1 == statements.size();
    KESTAL_TRY_ASSIGN(const bool going_on,
                      db::transaction(c, db::TxMode::Immediate, [&](db::SqliteConnection& tx) -> Result<bool> {
                        const std::vector<db::Param> binds{sql::text(m.name)};
                        KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "?"), binds));
                        if (!seen.empty()) return false;
                        KESTAL_TRY(execute_migration_statement(tx, statements[i].sql, statements[i].tolerate));
                        if (last)
                          KESTAL_TRY(execute_migration_statement(
                              tx, bookkeeping_insert_statement(sql::Dialect::Sqlite, table, m.name, now_ms()),
                              ToleratedError::None));
                        return true;
                      }));
    if (!going_on) return false;
    if (!last) std::this_thread::sleep_for(kWritersTurn);
  }
  return true;
}

}  // namespace

Result<bool> apply_migration_pg(db::PostgresConnection& c, const Migration& m, std::string_view table) {
  return db::transaction(c, [&](db::PostgresConnection& tx) -> Result<bool> {
    const std::vector<db::Param> binds{sql::text(m.name)};
    KESTAL_TRY_ASSIGN(auto seen, tx.query(recorded_check_text(table, "$1"), binds, false));
    if (!seen.empty()) return false;
    // PostgreSQL needs no tolerance: its statements carry IF NOT EXISTS.
    for (const auto& st : m.up(sql::Dialect::Postgres)) {
      if (auto r = tx.exec_script(st.sql); !r) return std::unexpected(r.error().core());
    }
    if (auto r = tx.exec_script(bookkeeping_insert_statement(sql::Dialect::Postgres, table, m.name, now_ms())); !r)
      return std::unexpected(r.error().core());
    return true;
  });
}

Result<std::vector<std::string>> run_migrations_sqlite(db::SqliteConnection& c, std::string_view table,
                                                       const std::vector<Migration>& migrations) {
  KESTAL_TRY(execute_migration_statement(c, bookkeeping_table_statement(sql::Dialect::Sqlite, table), ToleratedError::None));
  KESTAL_TRY_ASSIGN(auto versions, load_applied_versions(c, bookkeeping_select_statement(sql::Dialect::Sqlite, table)));
  KESTAL_TRY_ASSIGN(auto sorted, sorted_unique(migrations));
  return apply_missing(versions, sorted, [&](const Migration& m) -> Result<bool> {
    const auto statements = m.up(sql::Dialect::Sqlite);
    if (!changes_indexes_only(statements)) return apply_migration_sqlite(c, m, table);
    // Building an index reads its whole table with the write lock held: say
    // so before a long wait begins, and how long it took.
    KESTAL_TRY_ASSIGN(const auto rows, rows_of(c, indexed_tables(statements)));
    if (rows == 0) return apply_migration_sqlite(c, m, table);
    announce_builds(LogLevel::Warn, m, statements, rows, kSqliteSecondsPerMillionRows,
                    "one at a time; SQLite holds the store's write lock while an index builds, so other programs' "
                    "writes wait for it, and one that waits longer than its busy timeout fails");
    const auto start = std::chrono::steady_clock::now();
    KESTAL_TRY_ASSIGN(const bool applied, apply_index_steps_sqlite(c, m, statements, table));
    if (applied) report_builds(m, start, rows);
    return applied;
  });
}

Result<std::vector<std::string>> run_migrations_pg(db::PostgresConnection& c, std::string_view table,
                                                   const std::vector<Migration>& migrations) {
  KESTAL_TRY_ASSIGN(auto key, pg_lock_key(c, table));
  // Processes of this version take a lock of their own for the whole run, so
  // that one of them at a time builds indexes; the lock that processes of
  // earlier versions take too is held only while migrations are applied
  // and recorded, never while an index builds concurrently (see LockWait).
  return with_pg_lock(
      c, key + ":builds",
      [&]() -> Result<std::vector<std::string>> {
        std::vector<std::string> applied;
        std::vector<const Migration*> to_build;
        KESTAL_TRY(with_pg_lock(c, key, [&]() -> Result<void> {
          KESTAL_TRY(exec_pg(c, bookkeeping_table_statement(sql::Dialect::Postgres, table)));
          // Read under the lock: a run that finished meanwhile is seen whole.
          KESTAL_TRY_ASSIGN(auto versions,
                            load_applied_versions(c, bookkeeping_select_statement(sql::Dialect::Postgres, table)));
          KESTAL_TRY_ASSIGN(auto sorted, sorted_unique(migrations));
          const std::unordered_set<std::string> recorded(versions.begin(), versions.end());
          for (const Migration* m : sorted) {
            if (recorded.contains(m->name)) {
              // Claimed by a run that did not build it to its end.
              if (recorded.contains(building_mark(m->name))) to_build.push_back(m);
              continue;
            }
            const auto statements = m->up(sql::Dialect::Postgres);
            if (changes_indexes_only(statements)) {
              KESTAL_TRY_ASSIGN(const auto rows, rows_of(c, indexed_tables(statements)));
              // Empty tables are indexed at once, in a transaction.
              if (rows > 0) {
                KESTAL_TRY_ASSIGN(const bool claimed, claim_migration_pg(c, *m, table));
                if (claimed) to_build.push_back(m);
                continue;
              }
            }
            KESTAL_TRY_ASSIGN(const bool done, apply_migration_pg(c, *m, table));
            if (done) applied.push_back(m->name);
          }
          return {};
        }));
        // Named as applied by the run that ends its build.
        for (const Migration* m : to_build) {
          KESTAL_TRY(build_concurrently(c, *m, table));
          applied.push_back(m->name);
        }
        return applied;
      },
      LockWait::Poll);
}

Result<void> create_schema_pg(db::PostgresConnection& c, std::string_view schema) {
  return with_pg_lock(c, fmt::format("kestal:schema:{}", schema), [&]() -> Result<void> {
    if (auto r = c.exec_script("CREATE SCHEMA IF NOT EXISTS " + sql::quote_ident(schema)); !r)
      return std::unexpected(r.error().core());
    return {};
  });
}

}  // namespace kestal::schema
