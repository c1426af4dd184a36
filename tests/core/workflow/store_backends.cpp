/*
 * Runs the workflow-store tests against SQL databases and Redis through one environment interface.
 * For each test the fixture's SetUp calls the factory in its parameter, asks the new environment
 * why it might be unusable, and then goes on, skips or fails. Stores handed out by one environment
 * share its database or key space and differ in namespace. The poke methods write to the same
 * storage without going through a store, so tests can plant values that a store has to cope with
 * when reading.
 */
#include "store_backends.hpp"

#include "db_fixtures.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"
#include "kestal/workflow/redis_store.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "redis_fixtures.hpp"

namespace kestal::testing {

namespace {

using workflow::SqlWorkflowStore;

// A migrated core database of either SQL dialect with the workflow tables.
template <class Db>
class SqlEnv final : public StoreEnv {
 public:
  // The first store's open creates the workflow tables; later stores are
  // built without touching the database, so tests may make them on any thread.
  SqlEnv() : db_(true, 8) {
    // With no usable database the constructor stops early; unavailable() then reports the
    // database's own error.
    if (!db_.ok()) return;
    // Only the error text is kept and the opened store is dropped, since the tables it created are
    // all that later stores need.
    auto opened = SqlWorkflowStore::open(db_.pool(), std::nullopt);
    if (!opened) error_ = opened.error().message();
  }

  // An empty string means usable. A database that opened but whose workflow tables could not be
  // created is reported through error_.
  std::string unavailable() const override { return db_.ok() ? error_ : db_.error(); }
  bool server_missing() const override {
    // The branch is decided at compile time, so url_missing() is required of PostgresDb only. A
    // SQLite environment never counts as a missing server, so its failures are not skipped.
    if constexpr (std::is_same_v<Db, PostgresDb>) return db_.url_missing();
    return false;
  }
  const StoreTraits& traits() const override { return traits_; }

  std::shared_ptr<workflow::WorkflowStore> store(std::optional<std::string> ns) override {
    return SqlWorkflowStore::build(db_.pool(), std::move(ns));
  }

  // Takes the state as raw text, so a test can store a value that is no known state.
  Result<void> poke_run_state(std::string_view run_id, std::string_view state_text) override {
    return exec(sql::Update("workflow_runs")
                    .set("state", sql::text(state_text))
                    .where(sql::eq(sql::col("workflow_runs", "id"), sql::text(run_id))));
  }
  Result<void> poke_node_status(std::string_view run_id, std::string_view node_name,
                                std::string_view status_text) override {
    return exec(sql::Update("workflow_nodes")
                    .set("status", sql::text(status_text))
                    .where(sql::eq(sql::col("workflow_nodes", "run_id"), sql::text(run_id)))
                    .where(sql::eq(sql::col("workflow_nodes", "node_name"), sql::text(node_name))));
  }
  Result<void> poke_definition_metadata(std::string_view definition_id, std::string_view text) override {
    return exec(sql::Update("workflow_definitions")
                    .set("step_metadata", sql::text(text))
                    .where(sql::eq(sql::col("workflow_definitions", "id"), sql::text(definition_id))));
  }

 private:
  // The update is rendered for the dialect of the connection at hand, which lets one statement
  // serve both databases.
  Result<void> exec(const sql::Update& update) {
    KESTAL_TRY_ASSIGN(auto c, db_.conn());
    storage::sql_common::SqlConn conn(*c);
    KESTAL_TRY_ASSIGN(auto n, conn.execute(update.render(conn.dialect())));
    // Anything but exactly one changed row is an error; a mistyped id would otherwise leave the
    // data untouched and let the test go on with a false premise.
    if (n != 1) return std::unexpected(CoreError::other("poke changed no row"));
    return {};
  }

  Db db_;
  // Left at its defaults, which describe the SQL behaviour; changing a default in StoreTraits
  // therefore changes what is expected of both SQL backends.
  StoreTraits traits_;
  std::string error_;
};

// A key space of its own on the test Redis server; stores are opened over
// it with the space's prefix.
class RedisEnv final : public StoreEnv {
 public:
  // Overrides the defaults wherever Redis is expected to behave differently. The suite asserts
  // these values, so a change in the Redis store's behaviour has to be matched here.
  RedisEnv() {
    traits_.name_filter_spans_versions = false;
    traits_.duplicate_run_prefix = std::nullopt;
    traits_.unreadable_metadata_prefix = "serialization error: invalid workflow_definitions.step_metadata: ";
    traits_.duplicate_nodes_refused = false;
    traits_.complete_without_hash_clears_hash = false;
    traits_.fan_out_success_keeps_error = false;
    traits_.pages_before_state_filter = true;
  }

  std::string unavailable() const override { return space_.ok() ? std::string() : space_.error(); }
  bool server_missing() const override { return !space_.configured(); }
  const StoreTraits& traits() const override { return traits_; }

  std::shared_ptr<workflow::WorkflowStore> store(std::optional<std::string> ns) override {
    auto link = storage::redis::RedisLink::open(space_.url(), space_.prefix());
    EXPECT_TRUE(link.has_value()) << link.error().message();
    // A failed link gives a null store next to the recorded failure. The expectation above is not
    // fatal, so the caller does get this null.
    return link ? workflow::redis_workflow_store(*link, std::move(ns)) : nullptr;
  }

  Result<void> poke_run_state(std::string_view run_id, std::string_view state_text) override {
    return poke("wf:run:" + std::string(run_id), "state", state_text);
  }
  // Run "r1" and node "a" give the key wf:node:r1:a, with the key space's prefix put in front by
  // poke().
  Result<void> poke_node_status(std::string_view run_id, std::string_view node_name,
                                std::string_view status_text) override {
    return poke("wf:node:" + std::string(run_id) + ":" + std::string(node_name), "status", status_text);
  }
  Result<void> poke_definition_metadata(std::string_view definition_id, std::string_view text) override {
    return poke("wf:def:" + std::string(definition_id), "step_metadata", text);
  }

 private:
  Result<void> poke(const std::string& key, const std::string& field, std::string_view value) {
    const std::string full = space_.prefix() + key;
    // HSET creates a missing hash, so without this check a wrong id would leave a stray key behind
    // and report success.
    if (space_.raw().integer({"EXISTS", full}) != 1) return std::unexpected(CoreError::other("poke found no hash"));
    space_.raw().cmd({"HSET", full, field, std::string(value)});
    return {};
  }

  RedisKeySpace space_;
  StoreTraits traits_;
};

}  // namespace

// Each entry holds a factory, not an environment, so listing the backends opens nothing. The names
// become part of the test names, so they have to be unique and made of characters GoogleTest
// accepts there.
std::vector<StoreBackend> store_backends() {
  return {
      {"Sqlite", [] { return std::make_unique<SqlEnv<SqliteDb>>(); }},
      {"Postgres", [] { return std::make_unique<SqlEnv<PostgresDb>>(); }},
      {"Redis", [] { return std::make_unique<RedisEnv>(); }},
  };
}

void StoreConformanceTest::SetUp() {
  // A new environment for each test, which TearDown releases again.
  env_ = GetParam().make();
  const std::string why = env_->unavailable();
  if (why.empty()) return;
  // A missing server URL skips (or fails under CI); a server that is there
  // but refuses is always a failure.
  if (env_->server_missing()) {
    // GTEST_FAIL returns from SetUp, so the skip below is reached only outside CI.
    if (running_in_ci()) GTEST_FAIL() << why;
    GTEST_SKIP() << why;
  }
  GTEST_FAIL() << why;
}

}  // namespace kestal::testing
