// Run operations of the SQL workflow store. Every statement confines itself
// to the store's namespace when it has one.
#include <limits>

#include "kestal/statements/workflows.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "sql_access.hpp"
#include "sql_rows.hpp"

namespace kestal::workflow {

namespace st = kestal::statements;
using detail::SqlConn;
using detail::with_conn;

// The statement must select the ten run columns in the order read_run expects, positions 0 to 9.
// One row that cannot be decoded fails the whole list.
Result<std::vector<WorkflowRun>> SqlWorkflowStore::query_runs(const sql::Statement& statement) {
  return with_conn(pool_, [&](SqlConn c) -> Result<std::vector<WorkflowRun>> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(statement));
    return db::read_all<WorkflowRun>(rows, detail::read_run);
  });
}

// The namespace is part of the query, so a run of another namespace comes back as no row, the same
// as an unknown id.
Result<std::optional<WorkflowRun>> SqlWorkflowStore::get_run(std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto runs, query_runs(st::select_workflow_run(dialect(), run_id, ns_)));
  if (runs.empty()) return std::nullopt;
  return std::move(runs.front());
}

Result<void> SqlWorkflowStore::check_new_run(const WorkflowRun& run) {
  // A run without a parent passes without touching the database. With a parent, one in another
  // namespace is refused with the same message as one that does not exist.
  if (!run.parent_run_id) return {};
  KESTAL_TRY_ASSIGN(auto visible, run_visible(*run.parent_run_id));
  if (!visible) return std::unexpected(CoreError::other("parent workflow run not found: " + *run.parent_run_id));
  return {};
}

Result<void> SqlWorkflowStore::insert_run(const WorkflowRun& run) {
  // Repeats the parent check even if the caller has already made it, so a run with an invisible
  // parent is refused before the INSERT.
  KESTAL_TRY(check_new_run(run));
  // The namespace is passed beside the run because it belongs to the store. The later reads filter
  // on this same ns_.
  KESTAL_TRY(with_conn(pool_, [&](SqlConn c) { return c.execute(st::insert_workflow_run(c.dialect(), run, ns_)); }));
  return {};
}

Result<void> SqlWorkflowStore::set_run_state(std::string_view run_id, WorkflowState state,
                                             std::optional<std::string_view> error) {
  // The row count from execute is dropped, so an id that matches no visible run still returns
  // success. Callers that need to know whether a row changed use finalize_run.
  KESTAL_TRY(with_conn(pool_, [&](SqlConn c) {
    return c.execute(st::update_workflow_run_state(c.dialect(), run_id, ns_, state, error));
  }));
  return {};
}

Result<void> SqlWorkflowStore::set_run_completed_at(std::string_view run_id, std::int64_t completed_at) {
  KESTAL_TRY(with_conn(pool_, [&](SqlConn c) {
    return c.execute(st::update_workflow_run_completed_at(c.dialect(), run_id, ns_, completed_at));
  }));
  return {};
}

Result<bool> SqlWorkflowStore::finalize_run(std::string_view run_id, WorkflowState state,
                                           std::optional<std::string_view> error, std::int64_t completed_at) {
  // One statement tests the state and writes, so a run that was cancelled or
  // compensated meanwhile keeps its state, error and completed_at.
  KESTAL_TRY_ASSIGN(auto n, with_conn(pool_, [&](SqlConn c) {
                      return c.execute(st::finalize_workflow_run(c.dialect(), run_id, ns_, state, error, completed_at));
                    }));
  // n is the number of rows changed: 1 means this call finalized the run, 0 that no row met the
  // conditions, which is reported as false and not as an error.
  return n != 0;
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs(std::optional<std::string_view> definition_name,
                                                             std::optional<WorkflowState> state, std::int64_t limit,
                                                             std::int64_t offset) {
  const PageBounds page = page_bounds(limit, offset);
  // Uses the bounds from page_bounds, not the raw arguments, so limit and offset go through the
  // same treatment for each listing.
  return query_runs(st::select_workflow_runs_page(dialect(), {definition_name, state}, ns_, page.limit, page.offset));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_runs_after(std::optional<std::string_view> definition_name,
                                                                   std::optional<WorkflowState> state,
                                                                   std::int64_t limit,
                                                                   const std::optional<RunPosition>& after) {
  // The offset is 0 because the position itself marks where the page starts. Runs inserted ahead
  // of that position therefore do not shift the next page, as they would with list_runs.
  const PageBounds page = page_bounds(limit, 0);
  // Without a position every run qualifies: all lie below the largest time.
  const std::int64_t created_at = after ? after->created_at : std::numeric_limits<std::int64_t>::max();
  const std::string id = after ? after->id : std::string();
  // Time and id are passed together, since created_at alone cannot separate runs created at the
  // same moment. To continue, a caller passes the created_at and id of the last run it received.
  return query_runs(
      st::select_workflow_runs_after(dialect(), {definition_name, state}, ns_, page.limit, created_at, id));
}

Result<std::vector<WorkflowRun>> SqlWorkflowStore::list_child_runs(std::string_view parent_run_id) {
  // The namespace filter applies to the children. The parent is not looked up, so an unknown
  // parent id gives an empty list and not an error.
  return query_runs(st::select_child_workflow_runs(dialect(), parent_run_id, ns_));
}

}  // namespace kestal::workflow
