// Opening the SQL workflow store, its namespace guard and the definitions.
#include <fmt/format.h>

#include "kestal/schema/runner.hpp"
#include "kestal/statements/workflows.hpp"
#include "kestal/workflow/error.hpp"
#include "kestal/workflow/migrations.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "sql_access.hpp"
#include "sql_rows.hpp"

namespace kestal::workflow {

namespace st = kestal::statements;
using detail::SqlConn;
using detail::with_conn;

// The store is handed out only after its migrations succeed; when they fail, the caller gets the
// error and the new store is dropped.
Result<std::shared_ptr<SqlWorkflowStore>> SqlWorkflowStore::open(Pool pool, std::optional<std::string> ns) {
  auto store = build(std::move(pool), std::move(ns));
  KESTAL_TRY(store->migrate());
  return store;
}

// Runs no migrations, unlike open: the tables must already exist, or the caller must run migrate
// before using the store.
std::shared_ptr<SqlWorkflowStore> SqlWorkflowStore::build(Pool pool, std::optional<std::string> ns) {
  return std::shared_ptr<SqlWorkflowStore>(new SqlWorkflowStore(std::move(pool), std::move(ns)));
}

std::shared_ptr<WorkflowStore> workflow_store_of(const storage::OpenedSql& opened, std::optional<std::string> ns) {
  return SqlWorkflowStore::build(opened.pool, std::move(ns));
}

sql::Dialect SqlWorkflowStore::dialect() const {
  return std::holds_alternative<std::shared_ptr<db::PostgresPool>>(pool_) ? sql::Dialect::Postgres
                                                                          : sql::Dialect::Sqlite;
}

// Both dialects go through the same bookkeeping table name and migration list; only the runner
// differs. The connection stays checked out until the runner returns.
Result<std::vector<std::string>> SqlWorkflowStore::migrate() {
  if (auto* s = std::get_if<std::shared_ptr<db::SqlitePool>>(&pool_)) {
    KESTAL_TRY_ASSIGN(auto c, (*s)->get());
    return schema::run_migrations_sqlite(*c, kWorkflowBookkeepingTable, workflow_migrations());
  }
  KESTAL_TRY_ASSIGN(auto c, std::get<std::shared_ptr<db::PostgresPool>>(pool_)->get());
  return schema::run_migrations_pg(*c, kWorkflowBookkeepingTable, workflow_migrations());
}

// Without a namespace the answer is true with no query, so a run that does not exist also counts
// as visible. Callers must still handle a statement that matches nothing.
Result<bool> SqlWorkflowStore::run_visible(std::string_view run_id) {
  if (!ns_) return true;
  return with_conn(pool_, [&](SqlConn c) -> Result<bool> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_workflow_run_in_namespace(c.dialect(), run_id, *ns_)));
    const db::Row* r = storage::sql_common::first_row(rows);
    if (!r) return false;
    KESTAL_TRY_ASSIGN(auto n, r->i64(0));
    return n != 0;
  });
}

// A run outside the namespace and a missing node give the same NodeNotFound, so the caller cannot
// tell them apart. Zero changed rows also means not found, so the statement should match the
// node's row whenever it exists; one with a further condition on the row belongs in claim_node.
Result<void> SqlWorkflowStore::update_node(std::string_view run_id, std::string_view node_name,
                                           const Result<sql::Statement>& statement) {
  const auto not_found = [&] {
    return std::unexpected(WorkflowError(WorkflowError::NodeNotFound{std::string(run_id), std::string(node_name)}).core());
  };
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return not_found();
  KESTAL_TRY_ASSIGN(auto changed, with_conn(pool_, [&](SqlConn c) { return c.execute(statement); }));
  if (changed == 0) return not_found();
  return {};
}

// Here zero changed rows is an ordinary answer, not an error. If two callers run the same
// conditional update and the first one's change makes the condition false, the first sees 1 row
// and gets true, the second sees 0 and gets false. A run outside the namespace also gives false.
Result<bool> SqlWorkflowStore::claim_node(std::string_view run_id, const Result<sql::Statement>& statement) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return false;
  KESTAL_TRY_ASSIGN(auto changed, with_conn(pool_, [&](SqlConn c) { return c.execute(statement); }));
  return changed != 0;
}

namespace {

// No row gives an empty optional, while a row that cannot be read gives an error, so a damaged
// definition is not mistaken for an absent one.
Result<std::optional<WorkflowDefinition>> first_definition(const db::Rows& rows) {
  const db::Row* r = storage::sql_common::first_row(rows);
  if (!r) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto def, detail::read_definition(*r));
  return def;
}

}  // namespace

// Definition lookups do not consult ns_: stores opened with different namespaces on one database
// see the same definitions.
Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition(std::string_view id) {
  return with_conn(pool_, [&](SqlConn c) -> Result<std::optional<WorkflowDefinition>> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workflow_definition(c.dialect(), id)));
    return first_definition(rows);
  });
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition_by_name(
    std::string_view name, std::optional<std::int32_t> version) {
  return with_conn(pool_, [&](SqlConn c) -> Result<std::optional<WorkflowDefinition>> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workflow_definition_by_name(c.dialect(), name, version)));
    return first_definition(rows);
  });
}

// The returned definition may differ from def in id and documents, so callers must go on with the
// returned id. resolve_definition in the submission code does this and compares the documents
// whenever the id is not its own.
Result<WorkflowDefinition> SqlWorkflowStore::insert_definition(const WorkflowDefinition& def) {
  const std::string metadata = write_step_metadata_map(def.step_metadata);
  return with_conn(pool_, [&](SqlConn c) -> Result<WorkflowDefinition> {
    // A concurrent first submission of the same name and version may have
    // stored its definition a moment ago: keep that one and hand it back, so
    // both submissions go on with one stored definition. Only the (name,
    // version) conflict is absorbed; an id already taken still fails.
    KESTAL_TRY_ASSIGN(auto inserted, c.execute(st::insert_workflow_definition(c.dialect(), def, metadata)));
    if (inserted != 0) return def;
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workflow_definition_by_name(c.dialect(), def.name, def.version)));
    KESTAL_TRY_ASSIGN(auto stored, first_definition(rows));
    // The conflicting row can be deleted between the insert and this select. Returning def would
    // then hand out an id that was not stored, so the call fails instead.
    if (!stored)
      return std::unexpected(CoreError::storage(fmt::format(
          "workflow definition {} v{} conflicted on insert but is no longer stored", def.name, def.version)));
    return std::move(*stored);
  });
}

}  // namespace kestal::workflow
