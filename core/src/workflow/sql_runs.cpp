// Run operations of the SQL workflow store. Every statement confines itself
// to the store's namespace with a condition that binds the namespace twice
// (NULL without one, which admits every run).
#include <fmt/format.h>

#include <limits>

#include "kestal/workflow/sql_store.hpp"
#include "sql_rows.hpp"
#include "sql_session.hpp"

namespace kestal::workflow {

using detail::SqlSession;

namespace {

constexpr const char* kNs = "(CAST(? AS TEXT) IS NULL OR namespace = ?)";
constexpr const char* kNsAliased = "(CAST(? AS TEXT) IS NULL OR r.namespace = ?)";

// The FROM clause and the filters of the two run listings, with their values
// in placeholder order.
struct RunFilter {
  std::string head;  // SELECT ... WHERE <filters and namespace>
  std::string order_prefix;  // "" or "r."
  std::vector<db::Param> values;
};

RunFilter run_filter(std::optional<std::string_view> name, std::optional<WorkflowState> state,
                     const std::optional<std::string>& ns) {
  RunFilter f;
  const db::Param ns_value = detail::opt_text(ns);
  if (name) {
    f.order_prefix = "r.";
    f.head = fmt::format("SELECT {} FROM workflow_runs r JOIN workflow_definitions d ON r.definition_id = d.id WHERE d.name = ?",
                         detail::kRunColumnsAliased);
    f.values.push_back(sql::text(*name));
    if (state) {
      f.head += " AND r.state = ?";
      f.values.push_back(sql::text(state_name(*state)));
    }
    f.head += fmt::format(" AND {}", kNsAliased);
  } else if (state) {
    f.head = fmt::format("SELECT {} FROM workflow_runs WHERE state = ? AND {}", detail::kRunColumns, kNs);
    f.values.push_back(sql::text(state_name(*state)));
  } else {
    f.head = fmt::format("SELECT {} FROM workflow_runs WHERE {}", detail::kRunColumns, kNs);
  }
  f.values.push_back(ns_value);
  f.values.push_back(ns_value);
  return f;
}

}  // namespace

Result<std::vector<WorkflowRun>> SqlWorkflowStore::query_runs(std::string_view sql, std::vector<db::Param> values) {
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY_ASSIGN(auto rows, s.query(sql, values));
  return db::read_all<WorkflowRun>(rows, detail::read_run);
}

Result<std::optional<WorkflowRun>> SqlWorkflowStore::get_run(std::string_view run_id) {
  const db::Param ns = detail::opt_text(ns_);
  KESTAL_TRY_ASSIGN(auto runs, query_runs(fmt::format("SELECT {} FROM workflow_runs WHERE id = ? AND {}",
                                                      detail::kRunColumns, kNs),
                                          {sql::text(run_id), ns, ns}));
  if (runs.empty()) return std::nullopt;
  return std::move(runs.front());
}

Result<void> SqlWorkflowStore::insert_run(const WorkflowRun& run) {
  if (run.parent_run_id) {
    KESTAL_TRY_ASSIGN(auto visible, run_visible(*run.parent_run_id));
    if (!visible) return std::unexpected(CoreError::other("parent workflow run not found: " + *run.parent_run_id));
  }
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY(s.execute(
      "INSERT INTO workflow_runs (id, definition_id, params, state, started_at, completed_at, error, parent_run_id, "
      "parent_node_name, created_at, namespace) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::text(run.id), sql::text(run.definition_id), detail::opt_text(run.params), sql::text(state_name(run.state)),
       detail::opt_int8(run.started_at), detail::opt_int8(run.completed_at), detail::opt_text(run.error),
       detail::opt_text(run.parent_run_id), detail::opt_text(run.parent_node_name), sql::int8(run.created_at),
       detail::opt_text(ns_)}));
  return {};
}

Result<void> SqlWorkflowStore::set_run_state(std::string_view run_id, WorkflowState state,
                                             std::optional<std::string_view> error) {
  const db::Param ns = detail::opt_text(ns_);
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY(s.execute(fmt::format("UPDATE workflow_runs SET state = ?, error = ? WHERE id = ? AND {}", kNs),
                       {sql::text(state_name(state)), detail::opt_text(error), sql::text(run_id), ns, ns}));
  return {};
}

Result<void> SqlWorkflowStore::set_run_completed_at(std::string_view run_id, std::int64_t completed_at) {
  const db::Param ns = detail::opt_text(ns_);
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  KESTAL_TRY(s.execute(fmt::format("UPDATE workflow_runs SET completed_at = ? WHERE id = ? AND {}", kNs),
                       {sql::int8(completed_at), sql::text(run_id), ns, ns}));
  return {};
}

Result<bool> SqlWorkflowStore::finalize_run(std::string_view run_id, WorkflowState state,
                                           std::optional<std::string_view> error, std::int64_t completed_at) {
  const db::Param ns = detail::opt_text(ns_);
  KESTAL_TRY_ASSIGN(auto s, SqlSession::checkout(pool_));
  // One statement tests the state and writes, so a run that was cancelled or
  // compensated meanwhile keeps its state, error and completed_at.
  KESTAL_TRY_ASSIGN(auto n, s.execute(fmt::format("UPDATE workflow_runs SET state = ?, error = ?, completed_at = ? "
                                                  "WHERE id = ? AND state IN ('pending', 'running', 'paused') AND {}",
                                                  kNs),
                                      {sql::text(state_name(state)), detail::opt_text(error), sql::int8(completed_at),
                                       sql::text(run_id), ns, ns}));
  return n != 0;
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs(std::optional<std::string_view> definition_name,
                                                             std::optional<WorkflowState> state, std::int64_t limit,
                                                             std::int64_t offset) {
  const PageBounds page = page_bounds(limit, offset);
  auto f = run_filter(definition_name, state, ns_);
  f.values.push_back(sql::int8(page.limit));
  f.values.push_back(sql::int8(page.offset));
  return query_runs(fmt::format("{} ORDER BY {}created_at DESC LIMIT ? OFFSET ?", f.head, f.order_prefix), std::move(f.values));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs_after(std::optional<std::string_view> definition_name,
                                                                   std::optional<WorkflowState> state,
                                                                   std::int64_t limit,
                                                                   const std::optional<RunPosition>& after) {
  const PageBounds page = page_bounds(limit, 0);
  // Without a position every run qualifies: all lie below the largest time.
  const std::int64_t created_at = after ? after->created_at : std::numeric_limits<std::int64_t>::max();
  const std::string id = after ? after->id : std::string();
  auto f = run_filter(definition_name, state, ns_);
  const std::string& p = f.order_prefix;
  f.values.push_back(sql::int8(created_at));
  f.values.push_back(sql::int8(created_at));
  f.values.push_back(sql::text(id));
  f.values.push_back(sql::int8(page.limit));
  return query_runs(fmt::format("{head} AND ({p}created_at < ? OR ({p}created_at = ? AND {p}id < ?)) "
                                "ORDER BY {p}created_at DESC, {p}id DESC LIMIT ?",
                                fmt::arg("head", f.head), fmt::arg("p", p)),
                    std::move(f.values));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_child_runs(std::string_view parent_run_id) {
  const db::Param ns = detail::opt_text(ns_);
  return query_runs(fmt::format("SELECT {} FROM workflow_runs WHERE parent_run_id = ? AND {}", detail::kRunColumns, kNs),
                    {sql::text(parent_run_id), ns, ns});
}

}  // namespace kestal::workflow
