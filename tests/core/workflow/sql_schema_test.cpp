// The workflow migrations on both SQL dialects, and what the schema enforces.
#include <gtest/gtest.h>

#include "db_fixtures.hpp"
#include "kestal/workflow/migrations.hpp"
#include "kestal/workflow/sql_store.hpp"

namespace kestal::workflow {
namespace {

// Used both as the list migrate() returns and as the result of an ORDER BY version query. The
// zero-padded numbers make text order equal to the order of application, so a new migration's name
// has to sort after the last one.
const std::vector<std::string> kNames = {"0001_workflow_initial", "0002_workflow_indexes",
                                         "0003_workflow_run_namespace", "0004_workflow_drop_fan_in_data"};

class WorkflowSchema : public testing::DialectTest {
 protected:
  // Picks the pool by whichever database the current parameter provides. The store is only built,
  // not migrated, so a test that needs the tables must call migrate() or go through open() first.
  std::shared_ptr<SqlWorkflowStore> store() {
    if (auto* s = sqlite_db()) return SqlWorkflowStore::build(s->pool(), std::nullopt);
    return SqlWorkflowStore::build(postgres_db()->pool(), std::nullopt);
  }
  // Returns the first column of each row as text, with "?" standing for a value that text(0) does
  // not give. A failed connection or query is recorded as a test failure and then yields an empty
  // list, so a caller that expects no rows still fails on an error.
  std::vector<std::string> texts(std::string_view sql) {
    auto c = conn();
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    auto rows = c->query(sql::Statement{std::string(sql), {}, false});
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.text(0).value_or("?"));
    return out;
  }
  // Both queries return the names in table order, not alphabetically, so callers can compare
  // position as well as presence. On PostgreSQL, current_schema() keeps tables of the same name in
  // other schemas out of the answer.
  std::vector<std::string> columns(std::string_view table) {
    if (!is_postgres()) return texts(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
    return texts(fmt::format("SELECT column_name::text FROM information_schema.columns WHERE table_schema = "
                             "current_schema() AND table_name = '{}' ORDER BY ordinal_position",
                             table));
  }
  // Hands the error back instead of asserting, because some tests expect the statement to be
  // refused.
  Result<void> run(std::string_view sql) {
    KESTAL_TRY_ASSIGN(auto c, conn());
    return c.exec_script(sql);
  }
};

TEST_P(WorkflowSchema, MigratesOnceAndRecordsEachMigration) {
  auto first = store()->migrate();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, kNames);
  EXPECT_EQ(texts("SELECT version FROM workflow_schema_migrations ORDER BY version"), kNames);
  // A second run has to return an empty list, not the names again, and must leave the recorded
  // versions as they were.
  auto second = store()->migrate();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(texts("SELECT version FROM workflow_schema_migrations ORDER BY version"), kNames);
  // The core's bookkeeping is a table of its own.
  EXPECT_TRUE(texts("SELECT version FROM schema_migrations WHERE version LIKE '%workflow%'").empty());
}

TEST_P(WorkflowSchema, TablesHaveTheirFinalColumns) {
  // Goes through open() without a migrate() call, so this also shows that open() alone leaves the
  // tables in their final shape. The conditional needs both arms converted to Pool, as the two
  // dialects' pools are different types.
  ASSERT_TRUE(SqlWorkflowStore::open(sqlite_db() ? SqlWorkflowStore::Pool(sqlite_db()->pool())
                                                 : SqlWorkflowStore::Pool(postgres_db()->pool()),
                                     std::nullopt));
  EXPECT_EQ(columns("workflow_definitions"),
            (std::vector<std::string>{"id", "name", "version", "dag_data", "step_metadata", "created_at"}));
  EXPECT_EQ(columns("workflow_runs"),
            (std::vector<std::string>{"id", "definition_id", "params", "state", "started_at", "completed_at", "error",
                                      "parent_run_id", "parent_node_name", "created_at", "namespace"}));
  EXPECT_EQ(columns("workflow_nodes"),
            (std::vector<std::string>{"id", "run_id", "node_name", "job_id", "status", "result_hash", "fan_out_count",
                                      "started_at", "completed_at", "error", "compensation_job_id",
                                      "compensation_started_at", "compensation_completed_at", "compensation_error"}));
}

// A database whose node table already has its final shape (added columns
// present, fan_in_data gone): the column changes count as done.
TEST_P(WorkflowSchema, ColumnChangesAlreadyMadeAreTolerated) {
  // The tables are created by hand before any migration has been recorded, so migrate() meets
  // columns it would add and misses the one it would drop.
  ASSERT_TRUE(run(
      "CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, run_id text NOT NULL, node_name text NOT NULL, "
      "job_id text, status text NOT NULL DEFAULT 'pending', result_hash text, fan_out_count integer, "
      "started_at bigint, completed_at bigint, error text, compensation_job_id text, "
      "compensation_started_at bigint, compensation_completed_at bigint, compensation_error text)"));
  ASSERT_TRUE(run("CREATE TABLE workflow_runs (id text NOT NULL PRIMARY KEY, definition_id text NOT NULL, "
                  "params text, state text NOT NULL DEFAULT 'pending', started_at bigint, completed_at bigint, "
                  "error text, parent_run_id text, parent_node_name text, created_at bigint NOT NULL, "
                  "namespace text)"));
  auto applied = store()->migrate();
  ASSERT_TRUE(applied) << applied.error().message();
  // All four names are reported although some of their changes were already in place; a migration
  // left out here would be tried again on the next run.
  EXPECT_EQ(*applied, kNames);
  // Fourteen is the number of columns in the hand-written table, so nothing was added twice or
  // lost.
  EXPECT_EQ(columns("workflow_nodes").size(), 14U);
}

TEST_P(WorkflowSchema, UniqueKeysAndDefaults) {
  ASSERT_TRUE(store()->migrate());
  // Version is left out on purpose: the query below reads back the default, 1.
  ASSERT_TRUE(run("INSERT INTO workflow_definitions (id, name, dag_data, step_metadata, created_at) "
                  "VALUES ('d1', 'etl', 'x', '{}', 1)"));
  EXPECT_EQ(texts("SELECT CAST(version AS TEXT) FROM workflow_definitions WHERE id = 'd1'"),
            (std::vector<std::string>{"1"}));
  // The id d2 is new, so only the pair of name and version can cause the refusal: d1 already holds
  // ('etl', 1) through the default.
  EXPECT_FALSE(run("INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
                   "VALUES ('d2', 'etl', 1, 'x', '{}', 1)"));
  // The same name with version 2 goes in, which shows that the key is the pair and not the name
  // alone.
  EXPECT_TRUE(run("INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
                  "VALUES ('d3', 'etl', 2, 'x', '{}', 1)"));

  // Nothing ties a run to a definition or a node to a run.
  ASSERT_TRUE(run("INSERT INTO workflow_runs (id, definition_id, created_at) VALUES ('r1', 'nowhere', 1)"));
  EXPECT_EQ(texts("SELECT state FROM workflow_runs WHERE id = 'r1'"), (std::vector<std::string>{"pending"}));
  ASSERT_TRUE(run("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n1', 'nowhere', 'a')"));
  EXPECT_EQ(texts("SELECT status FROM workflow_nodes WHERE id = 'n1'"), (std::vector<std::string>{"pending"}));
  // The id n2 is free, but n1 already holds node 'a' of run 'nowhere'.
  EXPECT_FALSE(run("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n2', 'nowhere', 'a')"));
  // Node names differ by case: 'A' is another node than 'a' in the same run, on both dialects.
  EXPECT_TRUE(run("INSERT INTO workflow_nodes (id, run_id, node_name) VALUES ('n3', 'nowhere', 'A')"));
}

TEST_P(WorkflowSchema, RunsCarryTheWritingStoresNamespace) {
  auto pool = sqlite_db() ? SqlWorkflowStore::Pool(sqlite_db()->pool()) : SqlWorkflowStore::Pool(postgres_db()->pool());
  // Has to come before the "tenant" store below, which is only built and relies on the tables this
  // call creates.
  auto opened = SqlWorkflowStore::open(pool, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().message();
  WorkflowRun a;
  a.id = "ra";
  a.definition_id = "d";
  // Copied from a so that the two runs differ only in id. Neither run is given a namespace here,
  // so what lands in the column comes from the store that inserts it.
  WorkflowRun none = a;
  none.id = "rn";
  ASSERT_TRUE(SqlWorkflowStore::build(pool, "tenant")->insert_run(a));
  ASSERT_TRUE((*opened)->insert_run(none));
  // Sorted by id, "ra" comes before "rn", so the tenant's run is first and the run of the store
  // without a namespace second. COALESCE makes a real NULL visible as '<null>', which tells it
  // apart from an empty string.
  EXPECT_EQ(texts("SELECT COALESCE(namespace, '<null>') FROM workflow_runs ORDER BY id"),
            (std::vector<std::string>{"tenant", "<null>"}));
}

TEST_P(WorkflowSchema, OperationsBeforeMigrateFailWithAStorageError) {
  // Building a store does not create its tables, so the first read is what fails. The failure has
  // to arrive as an error value of kind Storage, not as an empty result that would look like an
  // unknown run.
  auto plain = store();
  auto r = plain->get_run("r");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Storage);
  EXPECT_TRUE(r.error().message().starts_with("storage error: ")) << r.error().message();
}

KESTAL_BOTH_DIALECTS(WorkflowSchema);

// Needs no database: it compares the compiled-in list with kNames, so a reordered, renamed or
// repeated migration fails here even where no server is available.
TEST(WorkflowMigrations, NamesAreDistinctAndInOrder) {
  std::vector<std::string> names;
  for (const auto& m : workflow_migrations()) names.push_back(m.name);
  EXPECT_EQ(names, kNames);
  // The tests above spell this table name out in their SQL, so changing the constant means
  // changing them too.
  EXPECT_EQ(kWorkflowBookkeepingTable, "workflow_schema_migrations");
}

}  // namespace
}  // namespace kestal::workflow
