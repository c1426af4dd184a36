// Node operations of the SQL workflow store. Nodes have no namespace of their
// own: every operation first asks the guard whether the node's run is visible.
#include <string_view>
#include <unordered_set>

#include "kestal/statements/workflows.hpp"
#include "kestal/workflow/error.hpp"
#include "kestal/workflow/sql_store.hpp"
#include "sql_access.hpp"
#include "sql_rows.hpp"

namespace kestal::workflow {

namespace st = kestal::statements;
using detail::SqlConn;
using detail::with_conn;

namespace {

// Used by the inserts below. A run hidden by the namespace gives the same error as one that does
// not exist, so the caller cannot tell them apart.
CoreError run_not_found(std::string_view run_id) {
  return WorkflowError(WorkflowError::RunNotFound{std::string(run_id)}).core();
}

}  // namespace

// An invisible run and an absent node both answer with an empty optional; an error means that the
// guard, the query or the decoding of the row failed.
Result<std::optional<WorkflowNode>> SqlWorkflowStore::get_node(std::string_view run_id, std::string_view node_name) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return std::nullopt;
  return with_conn(pool_, [&](SqlConn c) -> Result<std::optional<WorkflowNode>> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workflow_node(c.dialect(), run_id, node_name)));
    // The pointer refers into `rows`, so the node is decoded into its own record while `rows` is
    // still alive.
    const db::Row* r = storage::sql_common::first_row(rows);
    if (!r) return std::nullopt;
    KESTAL_TRY_ASSIGN(auto node, detail::read_node(*r));
    return node;
  });
}

// An invisible run yields an empty list, just like a visible run without nodes. A row that
// read_node rejects is an error instead.
Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_nodes(std::string_view run_id) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(run_id));
  if (!visible) return std::vector<WorkflowNode>{};
  return with_conn(pool_, [&](SqlConn c) -> Result<std::vector<WorkflowNode>> {
    KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_workflow_nodes(c.dialect(), run_id)));
    return db::read_all<WorkflowNode>(rows, detail::read_node);
  });
}

Result<std::vector<WorkflowNode>> SqlWorkflowStore::list_nodes_with_prefix(std::string_view run_id,
                                                                           std::string_view prefix) {
  // Not LIKE: "_" and "%" in a parent's name would act as wildcards, and
  // SQLite's LIKE ignores ASCII case, so "a_b" would see the children of "axb"
  // and "Fetch" those of "fetch". The run's nodes are compared byte for byte
  // here instead, the same on both dialects.
  KESTAL_TRY_ASSIGN(auto nodes, list_nodes(run_id));
  // list_nodes has already applied the visibility guard, so a hidden run arrives here as an empty
  // list. The match is a plain prefix: "fetch" keeps "fetch" itself and "fetcher" as well as
  // "fetch[0]", and an empty prefix keeps all nodes. The whole run is loaded first, so the cost
  // grows with its size and not with the number of matches.
  std::erase_if(nodes, [&](const WorkflowNode& n) { return !std::string_view(n.node_name).starts_with(prefix); });
  return nodes;
}

// Unlike the reads above, an insert into an invisible run is an error, so the caller learns that
// nothing was stored.
Result<void> SqlWorkflowStore::insert_node(const WorkflowNode& node) {
  KESTAL_TRY_ASSIGN(auto visible, run_visible(node.run_id));
  if (!visible) return std::unexpected(run_not_found(node.run_id));
  KESTAL_TRY(with_conn(pool_, [&](SqlConn c) { return c.execute(st::insert_workflow_node(c.dialect(), node)); }));
  return {};
}

Result<void> SqlWorkflowStore::insert_nodes(const std::vector<WorkflowNode>& nodes) {
  // Holds views into the run ids of `nodes`, which the caller keeps alive and unchanged for the
  // whole call, so no id is copied.
  std::unordered_set<std::string_view> asked;
  for (const auto& n : nodes) {
    // Asks the guard once per distinct run: nodes of runs R1, R1, R2 cost two checks. All checks
    // finish before the transaction opens, so one hidden run rejects the list before any row is
    // written.
    if (!asked.insert(n.run_id).second) continue;
    KESTAL_TRY_ASSIGN(auto visible, run_visible(n.run_id));
    if (!visible) return std::unexpected(run_not_found(n.run_id));
  }
  // IMMEDIATE on SQLite like every other write transaction: the write lock is
  // taken (or waited for) up front instead of at the first INSERT. A failed
  // insert rolls the whole list back.
  return with_conn(pool_, [&](SqlConn c) {
    // The inserts must run on `tx`, the connection inside the transaction. KESTAL_TRY returns from
    // this inner lambda, and that error is what makes write_transaction roll back. An empty list
    // passes through without an insert and succeeds.
    return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
      for (const auto& n : nodes) KESTAL_TRY(tx.execute(st::insert_workflow_node(tx.dialect(), n)));
      return {};
    });
  });
}

// The plain setters from here on share one shape: build a single statement for the store's dialect
// and hand it to update_node together with the run id and node name. A new setter should go the
// same way, so that it passes the same visibility guard.
Result<void> SqlWorkflowStore::set_node_job_id(std::string_view run_id, std::string_view node_name,
                                               std::string_view job_id) {
  return update_node(run_id, node_name, st::update_workflow_node_job_id(dialect(), run_id, node_name, job_id));
}

Result<void> SqlWorkflowStore::set_node_status(std::string_view run_id, std::string_view node_name,
                                               WorkflowNodeStatus status) {
  return update_node(run_id, node_name, st::update_workflow_node_status(dialect(), run_id, node_name, status));
}

Result<void> SqlWorkflowStore::set_node_running(std::string_view run_id, std::string_view node_name,
                                                std::int64_t started_at) {
  return update_node(run_id, node_name, st::update_workflow_node_running(dialect(), run_id, node_name, started_at));
}

// An absent result_hash is passed on as absent and not replaced by a default text.
Result<void> SqlWorkflowStore::complete_node(std::string_view run_id, std::string_view node_name,
                                             std::int64_t completed_at, std::optional<std::string_view> result_hash) {
  return update_node(run_id, node_name,
                     st::update_workflow_node_completed(dialect(), run_id, node_name, completed_at, result_hash));
}

Result<void> SqlWorkflowStore::fail_node(std::string_view run_id, std::string_view node_name, std::string_view error) {
  return update_node(run_id, node_name, st::update_workflow_node_failed(dialect(), run_id, node_name, error));
}

// Goes through update_node and reports no winner. Where several callers may compete to expand the
// node, claim_fan_out is the call that tells them apart.
Result<void> SqlWorkflowStore::set_node_fan_out_count(std::string_view run_id, std::string_view node_name,
                                                      std::int32_t count) {
  return update_node(run_id, node_name, st::update_workflow_node_fan_out_count(dialect(), run_id, node_name, count));
}

// One statement tests and writes each claim: of concurrent callers exactly
// one changes the row.
Result<bool> SqlWorkflowStore::claim_node_job(std::string_view run_id, std::string_view node_name,
                                              std::string_view job_id) {
  // Goes through claim_node rather than update_node because the caller needs to know whether its
  // own write took effect. A caller that gets false must not act as the owner of the node's job.
  return claim_node(run_id, st::claim_workflow_node_job(dialect(), run_id, node_name, job_id));
}

// Takes the same count as set_node_fan_out_count but returns whether this call set it, so that one
// caller alone goes on with the fan-out.
Result<bool> SqlWorkflowStore::claim_fan_out(std::string_view run_id, std::string_view node_name,
                                             std::int32_t count) {
  return claim_node(run_id, st::claim_workflow_fan_out(dialect(), run_id, node_name, count));
}

// The default text fills in for a missing error whatever `succeeded` says, so the statement
// builder receives both the flag and a text. With succeeded = false and no error, the text is
// kFanOutChildFailed; with an error given, that error is passed instead.
Result<bool> SqlWorkflowStore::finish_fan_out_parent(std::string_view run_id, std::string_view node_name,
                                                     bool succeeded, std::optional<std::string_view> error,
                                                     std::int64_t completed_at) {
  // One statement tests the status and writes: of concurrent callers exactly
  // one changes the row.
  return claim_node(run_id,
                    st::finish_workflow_fan_out_parent(dialect(), run_id, node_name, succeeded,
                                                       error.value_or(kFanOutChildFailed), completed_at));
}

// Job id and start time travel in one statement, so a reader does not find one stored without the
// other.
Result<void> SqlWorkflowStore::set_node_compensation_job(std::string_view run_id, std::string_view node_name,
                                                         std::string_view compensation_job_id,
                                                         std::int64_t started_at) {
  return update_node(run_id, node_name,
                     st::update_workflow_node_compensation_job(dialect(), run_id, node_name, compensation_job_id,
                                                               started_at));
}

Result<void> SqlWorkflowStore::set_node_compensated(std::string_view run_id, std::string_view node_name,
                                                    std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     st::update_workflow_node_compensated(dialect(), run_id, node_name, completed_at));
}

// Takes its own error text, which read_node returns in compensation_error, apart from the node's
// `error`. The original failure and the failed compensation can therefore be told apart.
Result<void> SqlWorkflowStore::set_node_compensation_failed(std::string_view run_id, std::string_view node_name,
                                                            std::string_view error, std::int64_t completed_at) {
  return update_node(run_id, node_name,
                     st::update_workflow_node_compensation_failed(dialect(), run_id, node_name, error, completed_at));
}

}  // namespace kestal::workflow
