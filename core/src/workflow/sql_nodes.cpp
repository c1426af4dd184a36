// Node operations of the SQL workflow store. Nodes have no namespace of their
// own: every operation first asks the guard whether the node's run is visible.
#include <fmt/format.h>

#include <unordered_set>

#include "kestal/workflow/error.hpp"
#include "kestal/workflow/rollback.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "sql_rows.hpp"
#include "sql_session.hpp"

namespace kestal::workflow {

using detail::SqlSession;

namespace {

constexpr const char* kInsertNode =
    "INSERT INTO workflow_nodes (id, run_id, node_name, job_id, status, result_hash, fan_out_count, started_at, "
    "completed_at, error, compensation_job_id, compensation_started_at, compensation_completed_at, "
    "compensation_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

std::vector<db::Param> node_values(const WorkflowNode& n) {
  return {sql::text(n.id),
          sql::text(n.run_id),
          sql::text(n.node_name),
          detail::opt_text(n.job_id),
          sql::text(status_name(n.status)),
          detail::opt_text(n.result_hash),
          detail::opt_int4(n.fan_out_count),
          detail::opt_int8(n.started_at),
          detail::opt_int8(n.completed_at),
          detail::opt_text(n.error),
          detail::opt_text(n.compensation_job_id),
          detail::opt_int8(n.compensation_started_at),
          detail::opt_int8(n.compensation_completed_at),
          detail::opt_text(n.compensation_error)};
}

CoreError run_not_found(std::string_view run_id) {
  return WorkflowError(WorkflowError::RunNotFound{std::string(run_id)}).core();
}

}  // namespace

Result<std::optional<WorkflowNode>> SqlWorkflowStore::get_node(std::string_view run_id, std::string_view node_name) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto rows, s.query(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND node_name = ?",
                                                   detail::kNodeColumns),
                                       {sql::text(run_id), sql::text(node_name)}));
  if (rows.empty()) return std::nullopt;
  KESTAL_TRY_ASSIGN(auto node, detail::read_node(rows[0]));
  return node;
}

Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_nodes(std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return std::vector<WorkflowNode>{};
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto rows, s.query(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ?", detail::kNodeColumns),
                                       {sql::text(run_id)}));
  return db::read_all<WorkflowNode>(rows, detail::read_node);
}

Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_nodes_with_prefix(std::string_view run_id,
                                                                           std::string_view prefix) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return std::vector<WorkflowNode>{};
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  // Not LIKE: "_" and "%" in a parent's name would act as wildcards, and
  // SQLite's LIKE ignores ASCII case, so "a_b" would see the children of "axb"
  // and "Fetch" those of "fetch". Comparing the leading characters is exact on
  // both dialects (both count characters in length() and substr()).
  KESTAL_TRY_ASSIGN(auto rows,
                    s.query(fmt::format("SELECT {} FROM workflow_nodes WHERE run_id = ? AND "
                                        "substr(node_name, 1, length(CAST(? AS TEXT))) = CAST(? AS TEXT)",
                                        detail::kNodeColumns),
                            {sql::text(run_id), sql::text(prefix), sql::text(prefix)}));
  return db::read_all<WorkflowNode>(rows, detail::read_node);
}

Result<void> SqlWorkflowStore::insert_node(const WorkflowNode& node) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(node.run_id));
  if (!visible) return std::unexpected(run_not_found(node.run_id));
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY(s.execute(kInsertNode, node_values(node)));
  return {};
}

Result<void> SqlWorkflowStore::insert_nodes(const std::vector<WorkflowNode>& nodes) {
  std::unordered_set<std::string_view> asked;
  for (const auto& n : nodes) {
    if (!asked.insert(n.run_id).second) continue;
    KESTAL_TRY_ASSIGN(auto visible, run_visible(n.run_id));
    if (!visible) return std::unexpected(run_not_found(n.run_id));
  }
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  // IMMEDIATE on SQLite like every other write transaction: the write lock is
  // taken (or waited for) up front instead of at the first INSERT.
  if (auto b = s.script(s.postgres() ? "BEGIN" : "BEGIN IMMEDIATE"); !b) {
    if (s.in_transaction()) s.mark_broken();
    return std::unexpected(b.error().core());
  }
  for (const auto& n : nodes) {
    auto inserted = s.execute(kInsertNode, node_values(n));
    if (!inserted) return std::unexpected(abandon_transaction(s, std::move(inserted.error())));
  }
  // SQLite keeps the transaction open after a COMMIT that could not take its lock.
  if (auto c = s.script("COMMIT"); !c) return std::unexpected(abandon_transaction(s, c.error().core()));
  return {};
}

Result<void> SqlWorkflowStore::set_node_job_id(std::string_view run_id, std::string_view node_name,
                                               std::string_view job_id) {
  return update_node(run_id, node_name, "UPDATE workflow_nodes SET job_id = ? WHERE run_id = ? AND node_name = ?",
                     {sql::text(job_id)});
}

Result<void> SqlWorkflowStore::set_node_status(std::string_view run_id, std::string_view node_name,
                                               WorkflowNodeStatus status) {
  return update_node(run_id, node_name, "UPDATE workflow_nodes SET status = ? WHERE run_id = ? AND node_name = ?",
                     {sql::text(status_name(status))});
}

Result<void> SqlWorkflowStore::set_node_running(std::string_view run_id, std::string_view node_name,
                                                std::int64_t started_at) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'running', started_at = ? WHERE run_id = ? AND node_name = ?",
                     {sql::int8(started_at)});
}

Result<void> SqlWorkflowStore::complete_node(std::string_view run_id, std::string_view node_name,
                                             std::int64_t completed_at, std::optional<std::string_view> result_hash) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'completed', completed_at = ?, result_hash = ? "
                     "WHERE run_id = ? AND node_name = ?",
                     {sql::int8(completed_at), detail::opt_text(result_hash)});
}

Result<void> SqlWorkflowStore::fail_node(std::string_view run_id, std::string_view node_name, std::string_view error) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'failed', error = ? WHERE run_id = ? AND node_name = ?",
                     {sql::text(error)});
}

Result<void> SqlWorkflowStore::set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                      std::int32_t count) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET fan_out_count = ?, status = 'running' WHERE run_id = ? AND node_name = ?",
                     {sql::int4(count)});
}

// One statement tests and writes each claim: of concurrent callers exactly
// one changes the row.
Result<bool> SqlWorkflowStore::claim_node_job(std::string_view run_id, std::string_view node_name,
                                              std::string_view job_id) {
  return claim_node(run_id, node_name,
                    "UPDATE workflow_nodes SET job_id = ? WHERE run_id = ? AND node_name = ? AND job_id IS NULL",
                    {sql::text(job_id)});
}

Result<bool> SqlWorkflowStore::claim_fan_out(std::string_view run_id, std::string_view node_name,
                                             std::int32_t count) {
  return claim_node(run_id, node_name,
                    "UPDATE workflow_nodes SET fan_out_count = ?, status = 'running' "
                    "WHERE run_id = ? AND node_name = ? AND fan_out_count IS NULL",
                    {sql::int4(count)});
}

Result<bool> SqlWorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                     bool succeeded, std::optional<std::string_view> error,
                                                     std::int64_t completed_at) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return false;
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  // One statement tests the status and writes: of concurrent callers exactly
  // one changes the row.
  constexpr const char* kNotFinal = "status NOT IN ('completed', 'failed', 'skipped', 'cache_hit')";
  const std::string sql =
      succeeded ? fmt::format("UPDATE workflow_nodes SET status = 'completed', completed_at = ? "
                              "WHERE run_id = ? AND node_name = ? AND {}",
                              kNotFinal)
                : fmt::format("UPDATE workflow_nodes SET status = 'failed', error = ? "
                              "WHERE run_id = ? AND node_name = ? AND {}",
                              kNotFinal);
  db::Param first = succeeded ? sql::int8(completed_at) : sql::text(error.value_or(kFanOutChildFailed));
  KESTAL_TRY_ASSIGN(auto n, s.execute(sql, {std::move(first), sql::text(run_id), sql::text(node_name)}));
  return n != 0;
}

Result<void> SqlWorkflowStore::set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                         std::string_view compensation_job_id,
                                                         std::int64_t started_at) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'compensating', compensation_job_id = ?, "
                     "compensation_started_at = ? WHERE run_id = ? AND node_name = ?",
                     {sql::text(compensation_job_id), sql::int8(started_at)});
}

Result<void> SqlWorkflowStore::set_node_compensated(std::string_view run_id, std::string_view node_name,
                                                    std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'compensated', compensation_completed_at = ? "
                     "WHERE run_id = ? AND node_name = ?",
                     {sql::int8(completed_at)});
}

Result<void> SqlWorkflowStore::set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                            std::string_view error, std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     "UPDATE workflow_nodes SET status = 'compensation_failed', compensation_completed_at = ?, "
                     "compensation_error = ? WHERE run_id = ? AND node_name = ?",
                     {sql::int8(completed_at), sql::text(error)});
}

}  // namespace kestal::workflow
