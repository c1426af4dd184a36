// The schema texts, character for character, in both dialects.
#include <gtest/gtest.h>

#include <algorithm>

#include "kestal/schema/core_migrations.hpp"
#include "kestal/schema/statements.hpp"

namespace kestal::schema {
namespace {

// Finds the statement of `list` whose text starts with `prefix` (exactly one).
std::string find(const std::vector<MigrationStatement>& list, const std::string& prefix) {
  // Holds the latest match and is returned only when it was the sole one, so it does not matter
  // that a second match overwrites the first.
  std::string hit;
  // Counting goes on after the first match, so that a statement listed twice is noticed rather
  // than hidden behind the first copy.
  int n = 0;
  for (const auto& s : list)
    if (s.sql.starts_with(prefix)) {
      hit = s.sql;
      ++n;
    }
  // None or several matches give a text in angle brackets, such as "<0 statements start with
  // DROP>". No golden text looks like that, so the comparison fails and its output names the
  // prefix and the count, while the remaining goldens are still checked.
  return n == 1 ? hit : "<" + std::to_string(n) + " statements start with " + prefix + ">";
}

// One expected text in one dialect. A statement whose text differs between dialects can have two
// entries under the same `what`; the failure message adds the dialect to tell them apart.
struct Golden {
  const char* what;
  // Handed to `actual` when the entry is checked. It decides the type words (a time is integer in
  // SQLite and bigint in Postgres, bytes are blob or bytea, a flag is boolean or bool) and whether
  // ADD COLUMN carries IF NOT EXISTS, a clause SQLite does not have there.
  sql::Dialect d;
  // A plain function pointer, so the lambdas in the table can capture nothing and must take the
  // dialect as their argument. The statement is built when the test calls it, not when the table
  // is filled.
  std::string (*actual)(sql::Dialect d);
  // Compared character for character. Adjacent literals are joined without a separator, so the
  // blank at a line break has to stand inside one of them. Backslashes are doubled once more by
  // C++: the Postgres text E'a''b\\c' is written with four of them in the source. Postgres uses
  // the E form only where the value holds a backslash, which is why 'codel:%' stays a plain
  // literal while the pattern beside it, with its escaped underscore, does not.
  std::string expected;
};

// Looks a statement of the first migration up by its beginning, since a position among 81 would
// shift with every insertion. The prefix has to fit exactly one statement: index names include
// their closing quote, so a longer name with the same start does not match, and the prefix for an
// added column differs by dialect because of IF NOT EXISTS. "UPDATE" and "DROP" suffice alone, as
// the list has one of each.
std::string initial(sql::Dialect d, const char* prefix) { return find(migration_0001_up(d), prefix); }

// The table is a local static, built on the first call and kept until the program ends, so the
// reference stays valid and later calls build nothing.
const std::vector<Golden>& goldens() {
  // Entries for later migrations pick their statement by position, so inserting one earlier in
  // such a migration moves the numbers here. The positions also show an order that matters.
  // Migration 0017 drops idx_jobs_unique_key at 1 and creates it anew at 2: under the same name,
  // CREATE with IF NOT EXISTS would otherwise keep the old definition. Where the new index has a
  // name of its own, as in 0022 and 0025, it is created at 0 and the old one dropped at 1, so the
  // table is not left without either between the two.
  static const std::vector<Golden> g = {
      {"jobs table", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return initial(d, "CREATE TABLE IF NOT EXISTS \"jobs\""); },
       "CREATE TABLE IF NOT EXISTS \"jobs\" ( \"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT "
       "'default', \"task_name\" text NOT NULL, \"payload\" blob NOT NULL, \"status\" integer NOT NULL DEFAULT 0, "
       "\"priority\" integer NOT NULL DEFAULT 0, \"created_at\" integer NOT NULL, \"scheduled_at\" integer NOT NULL, "
       "\"started_at\" integer, \"completed_at\" integer, \"retry_count\" integer NOT NULL DEFAULT 0, "
       "\"max_retries\" integer NOT NULL DEFAULT 3, \"result\" blob, \"error\" text, \"timeout_ms\" integer NOT NULL "
       "DEFAULT 300000, \"unique_key\" text, \"progress\" integer, \"metadata\" text, \"notes\" text, "
       "\"cancel_requested\" integer NOT NULL DEFAULT 0, \"expires_at\" integer, \"result_ttl_ms\" integer, "
       "\"has_deps\" boolean NOT NULL DEFAULT FALSE )"},
      {"jobs table", sql::Dialect::Postgres,
       [](sql::Dialect d) { return initial(d, "CREATE TABLE IF NOT EXISTS \"jobs\""); },
       "CREATE TABLE IF NOT EXISTS \"jobs\" ( \"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT "
       "'default', \"task_name\" text NOT NULL, \"payload\" bytea NOT NULL, \"status\" integer NOT NULL DEFAULT 0, "
       "\"priority\" integer NOT NULL DEFAULT 0, \"created_at\" bigint NOT NULL, \"scheduled_at\" bigint NOT NULL, "
       "\"started_at\" bigint, \"completed_at\" bigint, \"retry_count\" integer NOT NULL DEFAULT 0, \"max_retries\" "
       "integer NOT NULL DEFAULT 3, \"result\" bytea, \"error\" text, \"timeout_ms\" bigint NOT NULL DEFAULT 300000, "
       "\"unique_key\" text, \"progress\" integer, \"metadata\" text, \"notes\" text, \"cancel_requested\" integer "
       "NOT NULL DEFAULT 0, \"expires_at\" bigint, \"result_ttl_ms\" bigint, \"has_deps\" bool NOT NULL DEFAULT "
       "FALSE )"},
      {"composite key", sql::Dialect::Postgres,
       [](sql::Dialect d) { return initial(d, "CREATE TABLE IF NOT EXISTS \"topic_subscriptions\""); },
       "CREATE TABLE IF NOT EXISTS \"topic_subscriptions\" ( \"topic\" text NOT NULL, \"subscription_name\" text "
       "NOT NULL, \"task_name\" text NOT NULL, \"queue\" text NOT NULL DEFAULT 'default', \"active\" bool NOT NULL "
       "DEFAULT TRUE, \"durable\" bool NOT NULL DEFAULT TRUE, \"owner_worker_id\" text, \"created_at\" bigint NOT "
       "NULL, \"priority\" integer, \"max_retries\" integer, \"timeout_ms\" bigint, PRIMARY KEY (\"topic\", "
       "\"subscription_name\") )"},
      {"double default", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return initial(d, "CREATE TABLE IF NOT EXISTS \"circuit_breakers\""); },
       "CREATE TABLE IF NOT EXISTS \"circuit_breakers\" ( \"task_name\" text NOT NULL PRIMARY KEY, \"state\" integer "
       "NOT NULL DEFAULT 0, \"failure_count\" integer NOT NULL DEFAULT 0, \"last_failure_at\" integer, \"opened_at\" "
       "integer, \"half_open_at\" integer, \"threshold\" integer NOT NULL DEFAULT 5, \"window_ms\" integer NOT NULL "
       "DEFAULT 60000, \"cooldown_ms\" integer NOT NULL DEFAULT 300000, \"half_open_max_probes\" integer NOT NULL "
       "DEFAULT 5, \"half_open_success_rate\" double NOT NULL DEFAULT 0.8, \"half_open_probe_count\" integer NOT "
       "NULL DEFAULT 0, \"half_open_success_count\" integer NOT NULL DEFAULT 0, \"half_open_failure_count\" integer "
       "NOT NULL DEFAULT 0 )"},
      {"double type word", sql::Dialect::Postgres,
       [](sql::Dialect d) { return initial(d, "CREATE TABLE IF NOT EXISTS \"rate_limits\""); },
       "CREATE TABLE IF NOT EXISTS \"rate_limits\" ( \"key\" text NOT NULL PRIMARY KEY, \"tokens\" double precision "
       "NOT NULL, \"max_tokens\" double precision NOT NULL, \"refill_rate\" double precision NOT NULL, "
       "\"last_refill\" bigint NOT NULL )"},
      {"legacy column", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return initial(d, "ALTER TABLE \"workers\" ADD COLUMN \"threads\""); },
       "ALTER TABLE \"workers\" ADD COLUMN \"threads\" integer NOT NULL DEFAULT 0"},
      {"legacy column", sql::Dialect::Postgres,
       [](sql::Dialect d) { return initial(d, "ALTER TABLE \"workers\" ADD COLUMN IF NOT EXISTS \"threads\""); },
       "ALTER TABLE \"workers\" ADD COLUMN IF NOT EXISTS \"threads\" integer NOT NULL DEFAULT 0"},
      {"descending index column", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return initial(d, "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\""); },
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, "
       "\"scheduled_at\")"},
      {"unique partial index", sql::Dialect::Postgres,
       [](sql::Dialect d) { return initial(d, "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\""); },
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON \"jobs\" (\"unique_key\") WHERE "
       "\"unique_key\" IS NOT NULL AND \"status\" IN (0, 1)"},
      {"partial index", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return initial(d, "CREATE INDEX IF NOT EXISTS \"idx_jobs_expires_at\""); },
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_expires_at\" ON \"jobs\" (\"expires_at\") WHERE \"expires_at\" IS "
       "NOT NULL"},
      {"has_deps backfill", sql::Dialect::Postgres, [](sql::Dialect d) { return initial(d, "UPDATE"); },
       "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\") WHERE \"status\" "
       "= 0 AND \"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\"))"},
      {"legacy table drop", sql::Dialect::Sqlite, [](sql::Dialect d) { return initial(d, "DROP"); },
       "DROP TABLE IF EXISTS \"job_payloads\""},
      {"bookkeeping table", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return bookkeeping_table_statement(d, "schema_migrations"); },
       "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, \"applied_at\" "
       "integer NOT NULL )"},
      {"bookkeeping table", sql::Dialect::Postgres,
       [](sql::Dialect d) { return bookkeeping_table_statement(d, "workflow_schema_migrations"); },
       "CREATE TABLE IF NOT EXISTS \"workflow_schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, "
       "\"applied_at\" bigint NOT NULL )"},
      {"bookkeeping select", sql::Dialect::Postgres,
       [](sql::Dialect d) { return bookkeeping_select_statement(d, "schema_migrations"); },
       "SELECT \"version\" FROM \"schema_migrations\""},
      {"bookkeeping insert", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return bookkeeping_insert_statement(d, "schema_migrations", "0001_initial", 0); },
       "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES ('0001_initial', 0) ON CONFLICT "
       "(\"version\") DO NOTHING"},
      {"bookkeeping insert, quote and backslash", sql::Dialect::Postgres,
       [](sql::Dialect d) { return bookkeeping_insert_statement(d, "t", "a'b\\c", 1700000000000); },
       "INSERT INTO \"t\" (\"version\", \"applied_at\") VALUES (E'a''b\\\\c', 1700000000000) ON CONFLICT "
       "(\"version\") DO NOTHING"},
      {"bookkeeping insert, quote", sql::Dialect::Sqlite,
       [](sql::Dialect d) { return bookkeeping_insert_statement(d, "t", "a'b\\c", 5); },
       "INSERT INTO \"t\" (\"version\", \"applied_at\") VALUES ('a''b\\c', 5) ON CONFLICT (\"version\") DO NOTHING"},
      {"claim epoch", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0016_up(d).at(0).sql; },
       "ALTER TABLE \"execution_claims\" ADD COLUMN IF NOT EXISTS \"epoch\" bigint"},
      {"claim epoch", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0016_up(d).at(0).sql; },
       "ALTER TABLE \"execution_claims\" ADD COLUMN \"epoch\" integer"},
      {"retention partial index", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0003_up(d).at(1).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_dead_letter_ttl\" ON \"dead_letter\" (\"failed_at\") WHERE "
       "\"result_ttl_ms\" IS NOT NULL"},
      {"storage parameters", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0004_up(d).at(2).sql; },
       "ALTER TABLE jobs SET (autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
       "autovacuum_analyze_scale_factor = 0.02)"},
      {"fill factor", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0004_up(d).at(1).sql; },
       "ALTER TABLE workers SET (fillfactor = 70)"},
      {"topic messages", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0005_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"topic_messages\" ( \"id\" text NOT NULL PRIMARY KEY, \"topic\" text NOT NULL, "
       "\"payload\" blob NOT NULL, \"metadata\" text, \"notes\" text, \"created_at\" integer NOT NULL, "
       "\"expires_at\" integer )"},
      {"subscription mode", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0005_up(d).at(3).sql; },
       "ALTER TABLE \"topic_subscriptions\" ADD COLUMN IF NOT EXISTS \"mode\" text NOT NULL DEFAULT 'fanout'"},
      {"topics", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0006_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"topics\" ( \"name\" text NOT NULL PRIMARY KEY, \"mode\" text NOT NULL DEFAULT "
       "'log', \"retention_ms\" bigint, \"created_at\" bigint NOT NULL )"},
      {"deliveries", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0007_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"topic_deliveries\" ( \"topic\" text NOT NULL, \"subscription_name\" text NOT "
       "NULL, \"message_id\" text NOT NULL, \"acked\" boolean NOT NULL DEFAULT FALSE, \"attempts\" integer NOT NULL "
       "DEFAULT 0, \"lease_expires_at\" integer NOT NULL DEFAULT 0, \"delivered_at\" integer NOT NULL DEFAULT 0, "
       "PRIMARY KEY (\"topic\", \"subscription_name\", \"message_id\") )"},
      {"debounce index", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0010_up(d).at(1).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_debounce_key\" ON \"jobs\" (\"namespace\", \"debounce_key\") WHERE "
       "\"debounce_key\" IS NOT NULL AND \"status\" = 0"},
      {"shed column", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0011_up(d).at(0).sql; },
       "ALTER TABLE \"dead_letter\" ADD COLUMN IF NOT EXISTS \"shed\" bool NOT NULL DEFAULT FALSE"},
      {"shed index", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0011_up(d).at(1).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_dead_letter_retry\" ON \"dead_letter\" (\"namespace\", \"failed_at\") "
       "WHERE \"shed\" = FALSE"},
      {"shed backfill", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0011_up(d).at(2).sql; },
       "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE '\\' "
       "OR \"error\" LIKE 'rate\\_limit:%' ESCAPE '\\')"},
      {"shed backfill", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0011_up(d).at(2).sql; },
       "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE "
       "E'\\\\' OR \"error\" LIKE E'rate\\\\_limit:%' ESCAPE E'\\\\')"},
      {"step rows", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0013_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"job_steps\" ( \"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
       "\"namespace\" text, \"step_key\" text NOT NULL, \"seq\" integer NOT NULL, \"kind\" text NOT NULL DEFAULT "
       "'run', \"result\" blob(1), \"result_len\" integer NOT NULL DEFAULT 0, \"wake_at\" integer, \"created_at\" "
       "integer NOT NULL )"},
      {"step rows", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0013_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"job_steps\" ( \"id\" text NOT NULL PRIMARY KEY, \"job_id\" text NOT NULL, "
       "\"namespace\" text, \"step_key\" text NOT NULL, \"seq\" integer NOT NULL, \"kind\" text NOT NULL DEFAULT "
       "'run', \"result\" bytea, \"result_len\" integer NOT NULL DEFAULT 0, \"wake_at\" bigint, \"created_at\" bigint "
       "NOT NULL )"},
      {"unique step position", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0013_up(d).at(1).sql; },
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_job_steps_job_seq\" ON \"job_steps\" (\"job_id\", \"seq\")"},
      {"unique key drop", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0017_up(d).at(1).sql; },
       "DROP INDEX IF EXISTS \"idx_jobs_unique_key\""},
      {"unique key per namespace", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0017_up(d).at(2).sql; },
       "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), COALESCE(namespace, ''), "
       "unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)"},
      {"old dequeue index drop", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0018_up(d).at(1).sql; },
       "DROP INDEX IF EXISTS \"idx_jobs_dequeue\""},
      {"message idempotency key", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0019_up(d).at(0).sql; },
       "ALTER TABLE \"topic_messages\" ADD COLUMN \"idempotency_key\" text"},
      {"message idempotency key", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0019_up(d).at(0).sql; },
       "ALTER TABLE \"topic_messages\" ADD COLUMN IF NOT EXISTS \"idempotency_key\" text"},
      {"one message per idempotency key", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0019_up(d).at(1).sql; },
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_topic_messages_idempotency\" ON \"topic_messages\" (\"topic\", "
       "\"idempotency_key\") WHERE \"idempotency_key\" IS NOT NULL"},
      {"cascades left to finish", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0020_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"job_cascades\" ( \"id\" text NOT NULL PRIMARY KEY, \"reason\" text NOT NULL, "
       "\"roots\" text NOT NULL, \"held_until\" integer NOT NULL )"},
      {"cascades left to finish", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0020_up(d).at(0).sql; },
       "CREATE TABLE IF NOT EXISTS \"job_cascades\" ( \"id\" text NOT NULL PRIMARY KEY, \"reason\" text NOT NULL, "
       "\"roots\" text NOT NULL, \"held_until\" bigint NOT NULL )"},
      {"cascades by lease", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0020_up(d).at(1).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_job_cascades_held_until\" ON \"job_cascades\" (\"held_until\")"},
      {"listing order index", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0021_up(d).at(4).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_archived_jobs_namespace_created\" ON \"archived_jobs\" (\"namespace\", "
       "\"created_at\")"},
      {"listing order index", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0021_up(d).at(2).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_archived_jobs_queue_status_created\" ON \"archived_jobs\" (\"queue\", "
       "\"status\", \"created_at\")"},
      {"replaced listing index drop", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0021_up(d).at(3).sql; },
       "DROP INDEX IF EXISTS \"idx_archived_jobs_queue_status\""},
      {"archive by completion alone, dropped", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0022_up(d).at(1).sql; }, "DROP INDEX IF EXISTS \"idx_archived_jobs_completed\""},
      {"cascade holder", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0023_up(d).at(0).sql; },
       "ALTER TABLE \"job_cascades\" ADD COLUMN \"holder\" text"},
      {"cascade lease", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0023_up(d).at(1).sql; },
       "ALTER TABLE \"job_cascades\" ADD COLUMN IF NOT EXISTS \"lease\" text"},
      {"cascade set", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0024_up(d).at(0).sql; },
       "ALTER TABLE \"job_cascades\" ADD COLUMN \"set_by\" text"},
      {"cascade set text", sql::Dialect::Postgres, [](sql::Dialect d) { return migration_0024_up(d).at(2).sql; },
       "ALTER TABLE \"job_cascades\" ADD COLUMN IF NOT EXISTS \"set_error\" text"},
      {"live jobs by creation, then id", sql::Dialect::Sqlite, [](sql::Dialect d) { return migration_0025_up(d).at(0).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_created_id\" ON \"jobs\" (\"created_at\", \"id\")"},
      {"live jobs by creation alone, dropped", sql::Dialect::Postgres,
       [](sql::Dialect d) { return migration_0025_up(d).at(1).sql; }, "DROP INDEX IF EXISTS \"idx_jobs_created_at\""},
  };
  return g;
}

// Texts that are the same in both dialects, checked in each.
struct GoldenOfBoth {
  // Needs no dialect in the failure text of its own; the check adds the one it is running for.
  const char* what;
  // Called twice, once for each dialect, and both results are held against the same `expected`.
  std::string (*actual)(sql::Dialect d);
  // One text can serve both only while the statement has no part that depends on the dialect. An
  // index over plain columns qualifies; a table with a time column does not, since integer becomes
  // bigint, nor does a literal with a backslash.
  std::string expected;
};

// If a statement listed here comes to differ between the dialects, it has to move to goldens() as
// two entries, one for each.
const std::vector<GoldenOfBoth>& goldens_of_both() {
  // The claim index has the columns of idx_jobs_dequeue in the same order, with the id added at
  // the end. As the id is the primary key of "jobs", no two of its entries are equal, even for
  // jobs that share queue, status, priority and scheduled time.
  static const std::vector<GoldenOfBoth> g = {
      {"claim order index", [](sql::Dialect d) { return migration_0018_up(d).at(0).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_claim\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, "
       "\"scheduled_at\", \"id\")"},
      {"archive by completion, then id", [](sql::Dialect d) { return migration_0022_up(d).at(0).sql; },
       "CREATE INDEX IF NOT EXISTS \"idx_archived_jobs_completed_id\" ON \"archived_jobs\" (\"completed_at\", \"id\")"},
  };
  return g;
}

TEST(SchemaText, MatchesTheGoldenTexts) {
  // Generic, because the two golden structs have no common base and share only the members `what`,
  // `actual` and `expected`. The dialect is a separate argument since only one of them stores it.
  auto check = [](const auto& g, sql::Dialect d) {
    // EXPECT rather than ASSERT, so one run reports every text that differs instead of stopping at
    // the first. The streamed name and dialect are printed only on a failure.
    EXPECT_EQ(g.actual(d), g.expected) << g.what << (d == sql::Dialect::Postgres ? " (pg)" : " (sqlite)");
  };
  // The entry's own dialect serves both to build the statement and to label a failure, so the two
  // cannot disagree.
  for (const auto& g : goldens()) check(g, g.d);
  // Two entries in two dialects make four comparisons.
  for (const auto& g : goldens_of_both())
    for (const auto d : {sql::Dialect::Sqlite, sql::Dialect::Postgres}) check(g, d);
}

// Both dialects get the same 81 statements in the same order; only the text differs.
TEST(SchemaText, InitialMigrationShape) {
  // Both lists are built once and compared by index below, so a statement added to one dialect
  // alone would put every later pair out of step.
  const auto lite = migration_0001_up(sql::Dialect::Sqlite);
  const auto pg = migration_0001_up(sql::Dialect::Postgres);
  // These two sizes are ASSERTs because the rest relies on them: the loop is bounded by the SQLite
  // list but also indexes the Postgres one, and the group checks read fixed positions up to 80.
  // operator[] does not check its bounds, so a shorter list would be read past its end. A new
  // statement in the first migration changes both numbers.
  ASSERT_EQ(lite.size(), 81u);
  ASSERT_EQ(pg.size(), 81u);
  // The kind is judged by the first 12 characters, exactly the length of CREATE TABLE and of
  // CREATE INDEX. That is enough to tell tables, added columns, plain and unique indexes, the
  // UPDATE and the DROP apart, and it ends before the dialects begin to differ in type words or in
  // IF NOT EXISTS.
  for (std::size_t i = 0; i < lite.size(); ++i) {
    // The mark has to agree even where the texts do not: Postgres adds a column with IF NOT EXISTS
    // and still carries the same mark as SQLite. Through this equality, the check on the SQLite
    // list further down holds for Postgres as well.
    EXPECT_EQ(lite[i].tolerate, pg[i].tolerate) << i;
    // Statement i is of the same kind in both dialects.
    EXPECT_EQ(lite[i].sql.substr(0, 12), pg[i].sql.substr(0, 12)) << i;
    // The blanks on both sides make this match the clause itself, not a part of a longer word.
    const bool add_column = lite[i].sql.find(" ADD COLUMN ") != std::string::npos;
    // Holds in both directions. Each added column must tolerate a duplicate, because SQLite has no
    // IF NOT EXISTS for it and reports an error when the column is already there; and no other
    // statement may carry that mark, or an error of this kind would be let pass where it is not
    // expected.
    EXPECT_EQ(lite[i].tolerate == ToleratedError::DuplicateColumn, add_column) << lite[i].sql;
  }
  // Counts in the SQLite list only. The loop above has already shown that statement i begins alike
  // in Postgres, so the counts apply to both.
  const auto starts = [&](const char* p) {
    return std::count_if(lite.begin(), lite.end(), [&](const auto& s) { return s.sql.starts_with(p); });
  };
  // The three counts give 17 + 36 + 26 = 79 statements; the one UPDATE and the one DROP TABLE
  // bring the total to 81.
  EXPECT_EQ(starts("CREATE TABLE"), 17);
  EXPECT_EQ(starts("ALTER TABLE"), 36);
  // The two prefixes exclude each other, as a unique index has UNIQUE where a plain one has INDEX,
  // so the sum counts no statement twice.
  EXPECT_EQ(starts("CREATE INDEX") + starts("CREATE UNIQUE INDEX"), 26);
  // Groups stand in order: tables, legacy columns, indexes, backfill, drop.
  EXPECT_TRUE(lite[16].sql.starts_with("CREATE TABLE") && lite[17].sql.starts_with("ALTER TABLE"));
  // The positions follow from the counts: the tables fill 0 to 16, the 36 added columns 17 to 52,
  // and the 26 indexes 53 to 78. Only the statements on either side of a border are looked at
  // here. Adding a column therefore moves this border and the last two positions by one, along
  // with its count and the total.
  EXPECT_TRUE(lite[52].sql.starts_with("ALTER TABLE") && lite[53].sql.starts_with("CREATE INDEX"));
  // The UPDATE comes after the tables and columns because it sets "has_deps" and reads
  // "job_dependencies", and both have to exist by then.
  EXPECT_TRUE(lite[79].sql.starts_with("UPDATE") && lite[80].sql.starts_with("DROP TABLE"));
}

// Pins the length and both ends of the list, so appending a migration means changing the count and
// the last name here. The closing loop goes through the statements of every migration in both
// dialects and accepts no backtick: Postgres does not take it as an identifier quote, and the
// golden texts use double quotes.
TEST(SchemaText, CoreMigrationList) {
  const auto& list = core_migrations();
  // An ASSERT, since front() and back() on an empty list are undefined.
  ASSERT_EQ(list.size(), 25u);
  EXPECT_EQ(list.front().name, "0001_initial");
  EXPECT_EQ(list.back().name, "0025_listing_time_id_indexes");
  // Names are compared as text, which matches the numeric order only because the number has a
  // fixed width of four digits: "0009" sorts before "0010", whereas "9" would sort after "10". A
  // new migration has to keep the leading zeros.
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  // This migration sets storage parameters such as fillfactor and autovacuum thresholds, which
  // SQLite does not have. It keeps its place in the list for both dialects, so a migration may
  // well yield no statements.
  EXPECT_TRUE(migration_0004_up(sql::Dialect::Sqlite).empty());
  // The golden entries for positions 1 and 2 of this migration exist for Postgres alone, because
  // the SQLite list has nothing at those positions.
  EXPECT_EQ(migration_0004_up(sql::Dialect::Postgres).size(), 8u);
  // Every statement but the finished texts quotes its identifiers in both dialects.
  for (const auto& m : list)
    for (auto d : {sql::Dialect::Sqlite, sql::Dialect::Postgres})
      for (const auto& s : m.up(d)) EXPECT_EQ(s.sql.find('`'), std::string::npos) << s.sql;
}

}  // namespace
}  // namespace kestal::schema
