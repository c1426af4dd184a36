// What the core migrations do to data: a database made by an older release,
// the backfills, and the namespaced unique key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "assert_ok.hpp"
#include "fresh_db.hpp"
#include "kestal/db/sqlite_pool.hpp"
#include "log_capture.hpp"

namespace kestal::schema {
namespace {

class Upgrade : public Fresh {
 protected:
  void exec(testing::AnyConn& c, const std::string& text) {
    auto r = c.exec_script(text);
    ASSERT_OK(r) << text;
  }
  std::vector<Migration> first(std::size_t n) {
    return {core_migrations().begin(), core_migrations().begin() + static_cast<std::ptrdiff_t>(n)};
  }
  std::string blob() const { return pg() ? "'\\x00'::bytea" : "X'00'"; }
};

// An older release's jobs and workers tables with rows in them.
TEST_P(Upgrade, OlderTablesGainTheirColumnsAndBackfills) {
  auto c = conn();
  ASSERT_OK(c);
  if (pg()) exec(*c, "CREATE SCHEMA " + db::quote_ident(postgres_->schema()));
  exec(*c, "CREATE TABLE \"workers\" (\"worker_id\" text NOT NULL PRIMARY KEY, \"last_heartbeat\" bigint NOT NULL)");
  exec(*c, "INSERT INTO \"workers\" VALUES ('w1', 5)");
  exec(*c, "CREATE TABLE \"jobs\" (\"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT 'default', "
           "\"task_name\" text NOT NULL, \"payload\" " + std::string(pg() ? "bytea" : "blob") +
           " NOT NULL, \"status\" integer NOT NULL DEFAULT 0, \"priority\" integer NOT NULL DEFAULT 0, "
           "\"created_at\" bigint NOT NULL, \"scheduled_at\" bigint NOT NULL, \"unique_key\" text)");
  exec(*c, "CREATE TABLE \"job_dependencies\" (\"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
           "\"depends_on_job_id\" text NOT NULL)");
  exec(*c, "CREATE TABLE \"job_payloads\" (\"job_id\" text)");
  // pending with a dependency, pending without, running with a dependency
  for (const char* row : {"('p_dep', 'q', 't', " , "('p_free', 'q', 't', ", "('r_dep', 'q', 't', "}) {
    const std::string status = std::string(row).starts_with("('r") ? "1" : "0";
    exec(*c, "INSERT INTO \"jobs\" (\"id\", \"queue\", \"task_name\", \"payload\", \"status\", \"created_at\", "
             "\"scheduled_at\") VALUES " + std::string(row) + blob() + ", " + status + ", 1, 1)");
  }
  exec(*c, "INSERT INTO \"job_dependencies\" VALUES ('d1', 'p_dep', 'x'), ('d2', 'r_dep', 'x')");

  auto r = migrate(*c);
  ASSERT_OK(r);
  // On PostgreSQL the migrations that index filled tables build after the
  // others (concurrently): every one is applied once all the same.
  auto names = *r;
  if (pg()) std::sort(names.begin(), names.end());
  EXPECT_EQ(names, core_names());

  auto workers = c->query(sql::Statement{"SELECT \"threads\" FROM \"workers\"", {}, false});
  ASSERT_OK(workers);
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ((*workers)[0].i64(0).value_or(-1), 0);

  auto jobs = c->query(sql::Statement{"SELECT \"id\", \"has_deps\" FROM \"jobs\" ORDER BY \"id\"", {}, false});
  ASSERT_OK(jobs);
  ASSERT_EQ(jobs->size(), 3u);
  struct Want {
    const char* id;
    bool has_deps;
  };
  // Only pending jobs are backfilled: the running one keeps the column default.
  const Want want[] = {{"p_dep", true}, {"p_free", false}, {"r_dep", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*jobs)[i].text(0).value_or(""), want[i].id);
    EXPECT_EQ((*jobs)[i].boolean(1).value_or(!want[i].has_deps), want[i].has_deps) << want[i].id;
  }
  auto payloads = c->query(sql::Statement{pg() ? "SELECT to_regclass('job_payloads') IS NULL"
                                                : "SELECT COUNT(*) = 0 FROM sqlite_master WHERE name = 'job_payloads'",
                                           {}, false});
  ASSERT_OK(payloads);
  EXPECT_TRUE((*payloads)[0].boolean(0).value_or(false));
}

// A jobs table that already has has_deps, with stale values: pending jobs are
// corrected both ways, jobs in any other status keep what they hold.
TEST_P(Upgrade, HasDepsBackfillCorrectsPendingJobsOnly) {
  auto c = conn();
  ASSERT_OK(c);
  if (pg()) exec(*c, "CREATE SCHEMA " + db::quote_ident(postgres_->schema()));
  exec(*c, "CREATE TABLE \"jobs\" (\"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT 'default', "
           "\"task_name\" text NOT NULL, \"payload\" " + std::string(pg() ? "bytea" : "blob") +
           " NOT NULL, \"status\" integer NOT NULL DEFAULT 0, \"priority\" integer NOT NULL DEFAULT 0, "
           "\"created_at\" bigint NOT NULL, \"scheduled_at\" bigint NOT NULL, \"unique_key\" text, \"has_deps\" " + std::string(pg() ? "bool" : "boolean") +
           " NOT NULL DEFAULT FALSE)");
  exec(*c, "CREATE TABLE \"job_dependencies\" (\"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
           "\"depends_on_job_id\" text NOT NULL)");
  struct Case {
    const char* id;
    int status;
    bool stored;       // has_deps before the migration
    bool dependency;   // a job_dependencies row names the job
    bool after;
  };
  const Case cases[] = {
      {"pending_missing_flag", 0, false, true, true},
      {"pending_stale_flag", 0, true, false, false},
      {"pending_right_true", 0, true, true, true},
      {"pending_right_false", 0, false, false, false},
      {"running_stale_flag", 1, true, false, true},
      {"running_missing_flag", 1, false, true, false},
      {"complete_stale_flag", 2, true, false, true},
  };
  int dep = 0;
  for (const auto& k : cases) {
    exec(*c, fmt::format("INSERT INTO \"jobs\" (\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", "
                         "\"scheduled_at\", \"has_deps\") VALUES ('{}', 't', {}, {}, 1, 1, {})",
                         k.id, blob(), k.status, k.stored ? "TRUE" : "FALSE"));
    if (k.dependency)
      exec(*c, fmt::format("INSERT INTO \"job_dependencies\" VALUES ('d{}', '{}', 'x')", dep++, k.id));
  }
  auto r = migrate(*c);
  ASSERT_OK(r);
  for (const auto& k : cases) {
    auto rows = c->query(sql::Statement{
        fmt::format("SELECT \"has_deps\" FROM \"jobs\" WHERE \"id\" = '{}'", k.id), {}, false});
    ASSERT_OK(rows);
    ASSERT_EQ(rows->size(), 1u) << k.id;
    EXPECT_EQ((*rows)[0].boolean(0).value_or(!k.after), k.after) << k.id;
  }
}

TEST_P(Upgrade, ShedBackfillMarksAdmissionControlDeadLettersOnly) {
  auto c = conn();
  ASSERT_OK(c);
  ASSERT_TRUE(run_list(*c, first(10)));
  struct Case {
    const char* id;
    const char* error;  // nullptr: NULL
    bool shed;
  };
  const Case cases[] = {
      {"a", "codel: queue too slow", true},    {"b", "rate_limit: 10/s", true},
      {"c", "ratexlimit: looks alike", false}, {"d", nullptr, false},
      {"e", "boom: codel:", false},
  };
  for (const auto& k : cases) {
    const std::string err = k.error ? "'" + std::string(k.error) + "'" : "NULL";
    exec(*c, "INSERT INTO \"dead_letter\" (\"id\", \"original_job_id\", \"queue\", \"task_name\", \"payload\", "
             "\"error\", \"retry_count\", \"failed_at\") VALUES ('" + std::string(k.id) + "', 'j', 'q', 't', " +
             blob() + ", " + err + ", 0, 1)");
  }
  auto r = migrate(*c);
  ASSERT_OK(r);
  EXPECT_EQ(r->front(), "0011_dlq_shed");
  auto rows = c->query(sql::Statement{"SELECT \"id\", \"shed\" FROM \"dead_letter\" ORDER BY \"id\"", {}, false});
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t i = 0; i < rows->size(); ++i)
    EXPECT_EQ((*rows)[i].boolean(1).value_or(!cases[i].shed), cases[i].shed) << cases[i].id;
}

TEST_P(Upgrade, UniqueKeyIsUniqueAmongActiveJobsOfOneNamespace) {
  auto c = conn();
  ASSERT_OK(c);
  ASSERT_TRUE(migrate(*c));
  struct Case {
    const char* id;
    const char* ns;  // nullptr: no namespace
    int status;
    bool accepted;
  };
  // In insertion order, each against the rows accepted before it.
  const Case cases[] = {
      {"1", "a", 0, true},      {"2", "b", 0, true},   {"3", "a", 1, false},  {"4", nullptr, 0, true},
      {"5", nullptr, 1, false}, {"6", "", 0, true},    {"7", "", 0, false},   {"8", "a", 2, true},
      {"9", "b", 5, true},
  };
  for (const auto& k : cases) {
    const std::string ns = k.ns ? "'" + std::string(k.ns) + "'" : "NULL";
    const std::string text =
        "INSERT INTO \"jobs\" (\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", \"scheduled_at\", "
        "\"unique_key\", \"namespace\") VALUES ('" + std::string(k.id) + "', 't', " + blob() + ", " +
        std::to_string(k.status) + ", 1, 1, 'k', " + ns + ")";
    auto r = c->try_execute(sql::Statement{text, {}, false});
    EXPECT_EQ(r.has_value(), k.accepted) << "job " << k.id;
    if (!r) {
      EXPECT_TRUE(r.error().unique_violation()) << r.error().message;
    }
  }
}

// A store at the schema before the listing indexes gained the id: opening
// it replaces each by one that ends in the id, and its rows stay; the log
// says beforehand what the open builds over how many rows.
TEST_P(Upgrade, ListingIndexesGainTheIdOnAStoreOfThePreviousSchema) {
  auto c = conn();
  ASSERT_OK(c);
  const std::string name = "0025_listing_time_id_indexes";
  ASSERT_TRUE(run_list(*c, migrations_before(name)));
  for (int i = 0; i < 3; ++i) {
    const std::string id = "'j" + std::to_string(i) + "'";
    const std::string cols = "(\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", \"scheduled_at\")";
    exec(*c, "INSERT INTO \"jobs\" " + cols + " VALUES (" + id + ", 't', " + blob() + ", 0, 7, 7)");
    exec(*c, "INSERT INTO \"archived_jobs\" " + cols + " VALUES (" + id + ", 't', " + blob() + ", 2, 7, 7)");
    exec(*c, "INSERT INTO \"dead_letter\" (\"id\", \"original_job_id\", \"queue\", \"task_name\", \"payload\", "
             "\"retry_count\", \"failed_at\") VALUES (" + id + ", " + id + ", 'q', 't', " + blob() + ", 0, 7)");
  }
  testing::LogCapture log;
  auto r = migrate(*c);
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::vector<std::string>{name});
  EXPECT_TRUE(log.contains("upgrading the store to " + name +
                           ": building 8 indexes over the 9 rows of jobs, archived_jobs and dead_letter"));
  EXPECT_TRUE(log.contains(name + " applied in "));

  // The columns of an index in their order, empty when there is no such index.
  const auto columns = [&](const std::string& index) {
    const std::string text =
        pg() ? "SELECT a.\"attname\" FROM pg_index i JOIN pg_class x ON x.oid = i.indexrelid "
               "CROSS JOIN LATERAL unnest(i.indkey) WITH ORDINALITY AS k(attnum, n) "
               "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = k.attnum "
               "WHERE x.relname = '" + index + "' AND x.relnamespace = current_schema()::regnamespace ORDER BY k.n"
             : "SELECT \"name\" FROM pragma_index_info('" + index + "') ORDER BY \"seqno\"";
    auto rows = c->query(sql::Statement{text, {}, false});
    EXPECT_OK(rows);
    std::string out;
    if (rows)
      for (const auto& row : *rows) out += (out.empty() ? "" : ",") + row.text(0).value_or("?");
    return out;
  };
  for (const auto& [index, want] : kListingIdIndexes) EXPECT_EQ(columns(index), want) << index;
  for (const char* gone : {"idx_jobs_created_at", "idx_archived_jobs_created_at", "idx_archived_jobs_status_created",
                           "idx_archived_jobs_queue_status_created", "idx_archived_jobs_namespace_created",
                           "idx_dead_letter_failed_at", "idx_dead_letter_task_failed",
                           "idx_dead_letter_namespace_failed"})
    EXPECT_EQ(columns(gone), "") << gone;
  for (const char* table : {"jobs", "archived_jobs", "dead_letter"}) {
    auto rows = c->query(
        sql::Statement{std::string("SELECT \"id\" FROM \"") + table + "\" ORDER BY \"id\"", {}, false});
    ASSERT_OK(rows);
    std::vector<std::string> ids;
    for (const auto& row : *rows) ids.push_back(row.text(0).value_or("?"));
    EXPECT_EQ(ids, (std::vector<std::string>{"j0", "j1", "j2"})) << table;
  }
}

KESTAL_BOTH_DIALECTS(Upgrade);

// SQLite: the open that replaces the listing indexes of a filled store
// commits after each index it builds or drops, so that another program's
// writes go on between them instead of waiting (past their busy timeout)
// for all of them. Each time the migrating connection has committed, a
// second connection writes a job at once, without waiting for the lock:
// every such write lands, and some land while the migration is under way
// (not yet recorded).
TEST(SqliteUpgrade, OtherWritersGoOnBetweenTheIndexBuilds) {
  testing::SqliteDb db(false);
  ASSERT_TRUE(db.ok()) << db.error();
  auto opened = db::SqliteConnection::open(db.path());
  ASSERT_OK(opened);
  auto& c = **opened;
  ASSERT_OK((db::SqlitePragmaCustomizer{std::chrono::milliseconds(5000)})(c));
  const std::string name = "0025_listing_time_id_indexes";
  ASSERT_OK(run_migrations_sqlite(c, kCoreBookkeepingTable, migrations_before(name)));
  ASSERT_OK(c.exec_script("INSERT INTO \"jobs\" (\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", "
                          "\"scheduled_at\") VALUES ('j0', 't', X'00', 0, 7, 7)"));

  // A plain connection: no busy handler, so a write the lock would hold fails.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.path().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  struct Writes {
    sqlite3* db;
    int landed = 0;
    int during = 0;  // while the migration was not yet recorded
    std::string refused;
  } writes{other};
  const auto on_commit = [](void* arg, sqlite3*, const char*, int) -> int {
    auto& w = *static_cast<Writes*>(arg);
    const std::string id = "w" + std::to_string(w.landed + 1);
    const std::string text =
        "BEGIN IMMEDIATE; INSERT INTO \"jobs\" (\"id\", \"task_name\", \"payload\", \"status\", \"created_at\", "
        "\"scheduled_at\") SELECT '" + id + "', 't', X'00', 0, 7, 7 WHERE NOT EXISTS (SELECT 1 FROM "
        "\"schema_migrations\" WHERE \"version\" = '0025_listing_time_id_indexes'); COMMIT";
    char* error = nullptr;
    if (sqlite3_exec(w.db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      if (w.refused.empty()) w.refused = error ? error : "?";
      sqlite3_free(error);
      sqlite3_exec(w.db, "ROLLBACK", nullptr, nullptr, nullptr);
      return SQLITE_OK;
    }
    ++w.landed;
    w.during += sqlite3_changes(w.db) > 0 ? 1 : 0;
    return SQLITE_OK;
  };
  sqlite3_wal_hook(c.handle(), on_commit, &writes);
  auto r = run_migrations_sqlite(c, kCoreBookkeepingTable, core_migrations());
  sqlite3_wal_hook(c.handle(), nullptr, nullptr);
  sqlite3_close_v2(other);
  ASSERT_OK(r);
  EXPECT_EQ(*r, std::vector<std::string>{name});
  EXPECT_EQ(writes.refused, "");
  EXPECT_GE(writes.during, 1) << "no other write landed while the indexes were built";
  // And the migration ended whole: every index it builds is there.
  for (const auto& [index, want] : kListingIdIndexes) {
    auto rows = c.query("SELECT group_concat(\"name\", ',') FROM (SELECT \"name\" FROM pragma_index_info('" +
                            std::string(index) + "') ORDER BY \"seqno\")",
                        {}, false);
    ASSERT_OK(rows);
    EXPECT_EQ(rows->empty() ? "" : (*rows)[0].text(0).value_or(""), want) << index;
  }
}

}  // namespace
}  // namespace kestal::schema
