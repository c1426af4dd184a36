// The workflow store on SQLite or PostgreSQL, over the queue's own connection
// pool: the workflow tables live in the queue's database file (SQLite) or
// schema (PostgreSQL; the pool's connections already carry its search path).
// Every operation checks out its own connection and gives it back when it
// ends; the namespace guard runs on a connection of its own before a node
// operation. The statements are those of statements/workflows.hpp, run
// through the shared SqlConn and its transactions.
//
//   // With migrations (the queue's auto_migrate):
//   KESTAL_TRY_ASSIGN(std::shared_ptr<WorkflowStore> store, SqlWorkflowStore::open(pool, ns));
//   // Without (the tables must exist; migrate() creates them):
//   std::shared_ptr<WorkflowStore> plain = SqlWorkflowStore::build(pool, ns);
//   // Beside a queue storage, on its pool (built as by build):
//   auto wf = workflow_store_of(opened_sql, ns);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestal/sql/statement.hpp"
#include "kestal/storage/sql_open.hpp"

#include "kestal/workflow/store.hpp"

// The pools are only held here; their headers (threads, locks) stay out.
namespace kestal::db {
template <class Conn>
class Pool;
class SqliteConnection;
class PostgresConnection;
using SqlitePool = Pool<SqliteConnection>;
using PostgresPool = Pool<PostgresConnection>;
}  // namespace kestal::db

namespace kestal::workflow {

class SqlWorkflowStore final : public WorkflowStore {
 public:
  using Pool = std::variant<std::shared_ptr<db::SqlitePool>, std::shared_ptr<db::PostgresPool>>;

  // Applies the pending workflow migrations on one connection, then builds the store.
  static Result<std::shared_ptr<SqlWorkflowStore>> open(Pool pool, std::optional<std::string> ns);
  // Builds the store without touching the database.
  static std::shared_ptr<SqlWorkflowStore> build(Pool pool, std::optional<std::string> ns);

  const std::optional<std::string>& namespace_name() const { return ns_; }

  Result<std::vector<std::string>> migrate() override;

  Result<std::optional<WorkflowDefinition>> get_definition(std::string_view id) override;
  Result<std::optional<WorkflowDefinition>> get_definition_by_name(std::string_view name,
                                                                   std::optional<std::int32_t> version) override;
  Result<WorkflowDefinition> insert_definition(const WorkflowDefinition& def) override;

  Result<void> check_new_run(const WorkflowRun& run) override;

  Result<std::optional<WorkflowRun>> get_run(std::string_view run_id) override;
  Result<void> insert_run(const WorkflowRun& run) override;
  Result<void> set_run_state(std::string_view run_id, WorkflowState state,
                             std::optional<std::string_view> error) override;
  Result<void> set_run_completed_at(std::string_view run_id, std::int64_t completed_at) override;
  Result<bool> finalize_run(std::string_view run_id, WorkflowState state, std::optional<std::string_view> error,
                            std::int64_t completed_at) override;
  Result<std::vector<WorkflowRun>> list_runs(std::optional<std::string_view> definition_name,
                                             std::optional<WorkflowState> state, std::int64_t limit,
                                             std::int64_t offset) override;
  Result<std::vector<WorkflowRun>> list_runs_after(std::optional<std::string_view> definition_name,
                                                   std::optional<WorkflowState> state, std::int64_t limit,
                                                   const std::optional<RunPosition>& after) override;
  Result<std::vector<WorkflowRun>> list_child_runs(std::string_view parent_run_id) override;

  Result<std::optional<WorkflowNode>> get_node(std::string_view run_id, std::string_view node_name) override;
  Result<std::vector<WorkflowNode>> list_nodes(std::string_view run_id) override;
  Result<std::vector<WorkflowNode>> list_nodes_with_prefix(std::string_view run_id, std::string_view prefix) override;
  Result<void> insert_node(const WorkflowNode& node) override;
  Result<void> insert_nodes(const std::vector<WorkflowNode>& nodes) override;
  Result<void> set_node_job_id(std::string_view run_id, std::string_view node_name, std::string_view job_id) override;
  Result<void> set_node_status(std::string_view run_id, std::string_view node_name,
                               WorkflowNodeStatus status) override;
  Result<void> set_node_running(std::string_view run_id, std::string_view node_name,
                                std::int64_t started_at) override;
  Result<void> complete_node(std::string_view run_id, std::string_view node_name, std::int64_t completed_at,
                             std::optional<std::string_view> result_hash) override;
  Result<void> fail_node(std::string_view run_id, std::string_view node_name, std::string_view error) override;
  Result<void> set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                      std::int32_t count) override;
  Result<bool> claim_node_job(std::string_view run_id, std::string_view node_name, std::string_view job_id) override;
  Result<bool> claim_fan_out(std::string_view run_id, std::string_view node_name, std::int32_t count) override;
  Result<bool> finish_fan_out_parent(std::string_view run_id, std::string_view node_name, bool succeeded,
                                     std::optional<std::string_view> error, std::int64_t completed_at) override;
  Result<void> set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                         std::string_view compensation_job_id, std::int64_t started_at) override;
  Result<void> set_node_compensated(std::string_view run_id, std::string_view node_name,
                                    std::int64_t completed_at) override;
  Result<void> set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                            std::string_view error, std::int64_t completed_at) override;

 private:
  SqlWorkflowStore(Pool pool, std::optional<std::string> ns) : pool_(std::move(pool)), ns_(std::move(ns)) {}

  // The dialect of the pool's connections.
  sql::Dialect dialect() const;
  // Whether the run exists in the store's namespace; always true without one
  // (no query is then sent).
  Result<bool> run_visible(std::string_view run_id);
  // One UPDATE of a single node, guarded by run_visible; 0 changed rows is
  // node-not-found.
  Result<void> update_node(std::string_view run_id, std::string_view node_name, const Result<sql::Statement>& st);
  // One guarded UPDATE of a single node, guarded by run_visible as well:
  // whether it changed the row.
  Result<bool> claim_node(std::string_view run_id, const Result<sql::Statement>& st);
  Result<std::vector<WorkflowRun>> query_runs(const sql::Statement& st);

  Pool pool_;
  std::optional<std::string> ns_;
};

// The workflow store of a queue storage opened on SQLite or PostgreSQL, on its
// connection pool; built without touching the database (migrate() brings the
// tables up to date).
std::shared_ptr<WorkflowStore> workflow_store_of(const storage::OpenedSql& opened, std::optional<std::string> ns);

}  // namespace kestal::workflow
