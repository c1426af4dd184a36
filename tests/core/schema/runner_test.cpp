// The migration runner with small migration lists of its own.
#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "fresh_db.hpp"
#include "kestal/schema/statements.hpp"

namespace kestal::schema {
namespace {

// Gives the runner short migration lists and checks what is applied, recorded and rolled back in
// both dialects. The lists are built from fixed, plain and add_text_column, go through run_list,
// and are judged by the returned names, the recorded versions and the tables that exist
// afterwards. They are recorded in a bookkeeping table of their own, apart from the core one. The
// last test leaves the runner out and executes single statements on SQLite.
constexpr const char* kTable = "test_migrations";

// A migration whose statements are the same fixed texts in both dialects.
Migration fixed(std::string name, std::vector<MigrationStatement> statements) {
  // The lambda captures a copy because the parameter is gone by the time the runner asks for the
  // statements. The dialect is ignored, so the texts must be valid in both.
  return {std::move(name), [statements](sql::Dialect) { return statements; }};
}

MigrationStatement plain(std::string sql) { return {std::move(sql), ToleratedError::None}; }

// The statement depends on the dialect, so a list that uses it must be built for the dialect under
// test.
MigrationStatement add_text_column(sql::Dialect d, const char* table, const char* column) {
  return add_column_statement(d, table, sql::ColumnDef{column, sql::ColumnKind::Text});
}

class Runner : public Fresh {
 protected:
  bool table_exists(testing::AnyConn& c, const std::string& name) {
    const std::string q = pg() ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = "
                                 "current_schema() AND table_name = $1"
                               : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?";
    auto rows = c.query(sql::Statement{q, {sql::text(name)}, false});
    EXPECT_OK(rows);
    // COUNT(*) gives one row even when nothing matches, so row 0 exists whenever the query
    // succeeded. A failed query is reported above and then reads as "no such table".
    return rows && (*rows)[0].i64(0).value_or(0) > 0;
  }
};

TEST_P(Runner, AppliesInNameOrderWhateverTheListOrder) {
  auto c = conn();
  ASSERT_OK(c);
  // Each migration only works after the one before it in name order.
  const std::vector<Migration> list = {
      fixed("0010_debounce", {plain("CREATE TABLE \"t3\" (\"a\" text)"), plain("DROP TABLE \"t2\"")}),
      fixed("0009_worker_sdk", {plain("CREATE TABLE \"t2\" (\"a\" text)"), plain("DROP TABLE \"t1\"")}),
      fixed("0009", {plain("CREATE TABLE \"t1\" (\"a\" text)")}),
  };
  // Taken in list order, the run would fail at once, because 0010_debounce drops a t2 that nobody
  // has created yet. "0009" sorts before "0009_worker_sdk" because it is a prefix of it.
  auto r = run_list(*c, list, kTable);
  ASSERT_OK(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"0009", "0009_worker_sdk", "0010_debounce"}));
  EXPECT_EQ(recorded(*c, kTable), *r);
  EXPECT_TRUE(table_exists(*c, "t3"));
}

TEST_P(Runner, DuplicateNamesApplyNothing) {
  auto c = conn();
  ASSERT_OK(c);
  const std::vector<Migration> list = {
      fixed("0001_a", {plain("CREATE TABLE \"t1\" (\"a\" text)")}),
      fixed("0003_retention_indexes", {plain("CREATE TABLE \"t2\" (\"a\" text)")}),
      fixed("0003_retention_indexes", {plain("CREATE TABLE \"t3\" (\"a\" text)")}),
  };
  auto r = run_list(*c, list, kTable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  EXPECT_EQ(r.error().message(), "config error: duplicate migration version: 0003_retention_indexes");
  // The bookkeeping table is there although the list was refused, but no migration ran: even
  // 0001_a, which is unique and sorts before the duplicates, left no table.
  EXPECT_TRUE(table_exists(*c, kTable));
  EXPECT_TRUE(recorded(*c, kTable).empty());
  EXPECT_FALSE(table_exists(*c, "t1"));
}

TEST_P(Runner, FailingStatementRollsBackItsMigrationOnly) {
  auto c = conn();
  ASSERT_OK(c);
  const std::vector<Migration> list = {
      fixed("0001_ok", {plain("CREATE TABLE \"t1\" (\"a\" text)")}),
      fixed("0002_bad", {plain("CREATE TABLE \"t2\" (\"a\" text)"), plain("INSERT INTO \"missing\" VALUES (1)")}),
      fixed("0003_later", {plain("CREATE TABLE \"t3\" (\"a\" text)")}),
  };
  auto r = run_list(*c, list, kTable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_NE(r.error().message().find("missing"), std::string::npos) << r.error().message();
  EXPECT_EQ(recorded(*c, kTable), std::vector<std::string>{"0001_ok"});
  EXPECT_TRUE(table_exists(*c, "t1"));
  // The CREATE of t2 had succeeded before the INSERT failed, so its absence shows the rollback. t1
  // stays because its migration was already complete, and t3 is missing because the run ends at
  // the first failure.
  EXPECT_FALSE(table_exists(*c, "t2"));
  EXPECT_FALSE(table_exists(*c, "t3"));
  // The connection is usable again: nothing was left open.
  EXPECT_FALSE(c->sqlite() ? c->sqlite()->in_transaction() : c->postgres()->in_transaction());
}

TEST_P(Runner, ExistingColumnCountsAsAdded) {
  auto c = conn();
  ASSERT_OK(c);
  const sql::Dialect p = GetParam();
  const std::vector<Migration> list = {
      fixed("0001_table", {plain("CREATE TABLE \"t1\" (\"a\" text, \"b\" text)")}),
      // The column exists: SQLite fails with "duplicate column name", tolerated;
      // PostgreSQL's IF NOT EXISTS skips it. The next statement still runs.
      fixed("0002_again", {add_text_column(p, "t1", "b"), add_text_column(p, "t1", "c")}),
  };
  auto r = run_list(*c, list, kTable);
  ASSERT_OK(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(columns_of(*c, "t1"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(Runner, ToleranceCoversOnlyItsOwnError) {
  auto c = conn();
  ASSERT_OK(c);
  // A missing table is a different error from an existing column, so SQLite's tolerance does not
  // cover it, and PostgreSQL's IF NOT EXISTS speaks of the column only.
  const std::vector<Migration> list = {fixed("0001_no_table", {add_text_column(GetParam(), "nope", "b")})};
  auto r = run_list(*c, list, kTable);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(recorded(*c, kTable).empty());
}

TEST_P(Runner, UnknownRecordedVersionsAndEmptyListsChangeNothing) {
  auto c = conn();
  ASSERT_OK(c);
  // Even an empty list creates the bookkeeping table, which the insert below needs.
  auto empty = run_list(*c, {}, kTable);
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(c->exec_script(bookkeeping_insert_statement(GetParam(), kTable, "9999_from_the_future", 7)));
  auto r = run_list(*c, {fixed("0001_a", {plain("CREATE TABLE \"t1\" (\"a\" text)")})}, kTable);
  ASSERT_OK(r);
  // 0001_a is applied although a version that sorts after it is already recorded: what counts is
  // whether its own name is there, not the highest one.
  EXPECT_EQ(*r, std::vector<std::string>{"0001_a"});
  EXPECT_EQ(recorded(*c, kTable), (std::vector<std::string>{"0001_a", "9999_from_the_future"}));
}

KESTAL_BOTH_DIALECTS(Runner);

// SQLite-only: the NoSuchColumn tolerance of the workflow store's DROP COLUMN.
TEST(SqliteStatement, ToleranceMatchesTheMessage) {
  testing::SqliteDb db(false);
  ASSERT_TRUE(db.ok()) << db.error();
  auto c = db.conn();
  ASSERT_OK(c);
  ASSERT_TRUE((*c)->exec_script("CREATE TABLE \"t\" (\"a\" text, \"b\" text)"));
  struct Case {
    const char* sql;
    ToleratedError tolerate;
    bool ok;
  };
  // The rows share one table and run in order. Each failing statement is tried with the tolerance
  // that fits and with one that does not; the last row drops a column that exists, so it succeeds
  // without needing its tolerance.
  const Case cases[] = {
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" text", ToleratedError::DuplicateColumn, true},
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" text", ToleratedError::None, false},
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" text", ToleratedError::NoSuchColumn, false},
      {"ALTER TABLE \"t\" DROP COLUMN \"zz\"", ToleratedError::NoSuchColumn, true},
      {"ALTER TABLE \"t\" DROP COLUMN \"zz\"", ToleratedError::DuplicateColumn, false},
      {"ALTER TABLE \"t\" DROP COLUMN \"b\"", ToleratedError::NoSuchColumn, true},
  };
  for (const auto& k : cases) {
    auto r = execute_migration_statement(**c, k.sql, k.tolerate);
    // A tolerated error comes back as a value, just like success: the first row expects true
    // although SQLite refuses to add "a" a second time.
    EXPECT_EQ(r.has_value(), k.ok) << k.sql << " / " << static_cast<int>(k.tolerate);
  }
}

}  // namespace
}  // namespace kestal::schema
