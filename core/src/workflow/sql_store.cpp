// Opening the SQL workflow store, its namespace guard and the definitions.
#include <fmt/format.h>

#include "kestal/schema/runner.hpp"
#include "kestal/workflow/error.hpp"
#include "kestal/workflow/migrations.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "sql_rows.hpp"
#include "sql_session.hpp"

namespace kestal::workflow {

using detail::SqlSession;

Result<std::shared_ptr<SqlWorkflowStore>> SqlWorkflowStore::open(Pool pool, std::optional<std::string> ns) {
  auto store = build(std::move(pool), std::move(ns));
  KESTAL_TRY(store->migrate());
  return store;
}

std::shared_ptr<SqlWorkflowStore> SqlWorkflowStore::build(Pool pool, std::optional<std::string> ns) {
  return std::shared_ptr<SqlWorkflowStore>(new SqlWorkflowStore(std::move(pool), std::move(ns)));
}

Result<std::vector<std::string>> SqlWorkflowStore::migrate() {
  if (auto* s = std::get_if<std::shared_ptr<db::SqlitePool>>(&pool_)) {
    KESTAL_TRY_ASSIGN(auto c, (*s)->get());
    return schema::run_migrations_sqlite(*c, kWorkflowBookkeepingTable, workflow_migrations());
  }
  KESTAL_TRY_ASSIGN(auto c, std::get<std::shared_ptr<db::PostgresPool>>(pool_)->get());
  return schema::run_migrations_pg(*c, kWorkflowBookkeepingTable, workflow_migrations());
}

Result<bool> SqlWorkflowStore::run_visible(std::string_view run_id) {
  if (!ns_) return true;
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto rows, s.query("SELECT COUNT(*) AS n FROM workflow_runs WHERE id = ? AND namespace = ?",
                                       {sql::text(run_id), sql::text(*ns_)}));
  if (rows.empty()) return false;
  KESTAL_TRY_ASSIGN(auto n, rows[0].i64(0));
  return n != 0;
}

Result<void> SqlWorkflowStore::update_node(std::string_view run_id, std::string_view node_name, std::string_view sql,
                                           std::vector<db::Param> values) {
  const auto not_found = [&] {
    return std::unexpected(WorkflowError(WorkflowError::NodeNotFound{std::string(run_id), std::string(node_name)}).core());
  };
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return not_found();
  values.push_back(sql::text(run_id));
  values.push_back(sql::text(node_name));
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto changed, s.execute(sql, values));
  if (changed == 0) return not_found();
  return {};
}

Result<bool> SqlWorkflowStore::claim_node(std::string_view run_id, std::string_view node_name, std::string_view sql,
                                          std::vector<db::Param> values) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return false;
  values.push_back(sql::text(run_id));
  values.push_back(sql::text(node_name));
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto changed, s.execute(sql, values));
  return changed != 0;
}

namespace {

Result<std::optional<WorkflowDefinition>> first_definition(const db::Rows& rows) {
  if (rows.empty()) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto def, detail::read_definition(rows[0]));
  return def;
}

}  // namespace

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition(std::string_view id) {
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto rows,
                    s.query(fmt::format("SELECT {} FROM workflow_definitions WHERE id = ?", detail::kDefinitionColumns),
                            {sql::text(id)}));
  return first_definition(rows);
}

Result<std::optional<WorkflowDefinition>> SqlWorkflowStore::get_definition_by_name(
    std::string_view name, std::optional<std::int32_t> version) {
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  if (version) {
    KESTAL_TRY_ASSIGN(auto rows, s.query(fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? AND version = ?",
                                                     detail::kDefinitionColumns),
                                         {sql::text(name), sql::int4(*version)}));
    return first_definition(rows);
  }
  KESTAL_TRY_ASSIGN(auto rows,
                    s.query(fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? ORDER BY version DESC LIMIT 1",
                                        detail::kDefinitionColumns),
                            {sql::text(name)}));
  return first_definition(rows);
}

Result<WorkflowDefinition> SqlWorkflowStore::insert_definition(const WorkflowDefinition& def) {
  const std::string metadata = write_step_metadata_map(def.step_metadata);
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  // A concurrent first submission of the same name and version may have stored
  // its definition a moment ago: keep that one and hand it back, so both
  // submissions go on with one stored definition. Only the (name, version)
  // conflict is absorbed; an id already taken still fails.
  KESTAL_TRY_ASSIGN(auto inserted,
                    s.execute("INSERT INTO workflow_definitions (id, name, version, dag_data, step_metadata, created_at) "
                              "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (name, version) DO NOTHING",
                              {sql::text(def.id), sql::text(def.name), sql::int4(def.version), sql::bytes(def.dag_data),
                               sql::text(metadata), sql::int8(def.created_at)}));
  if (inserted != 0) return def;
  KESTAL_TRY_ASSIGN(auto rows, s.query(fmt::format("SELECT {} FROM workflow_definitions WHERE name = ? AND version = ?",
                                                   detail::kDefinitionColumns),
                                       {sql::text(def.name), sql::int4(def.version)}));
  KESTAL_TRY_ASSIGN(auto stored, first_definition(rows));
  if (!stored)
    return std::unexpected(CoreError::storage(
        fmt::format("workflow definition {} v{} conflicted on insert but is no longer stored", def.name, def.version)));
  return std::move(*stored);
}

}  // namespace kestal::workflow
