/*
 * Builds the statements for workflow definitions, their runs and the nodes of each run. Run
 * statements accept an optional namespace, while node statements go by run id and node name alone,
 * so a caller that must respect namespaces has to check the run first. Updates come in two kinds.
 * Plain ones overwrite whatever is stored; guarded ones, such as the claims and the finishing
 * statements, also test the current value so that only one of several competing callers changes
 * the row. The number of changed rows tells a caller whether it won.
 */
#include "kestal/statements/workflows.hpp"

#include <utility>

namespace kestal::statements {
namespace {

using namespace kestal::sql;
using workflow::WorkflowNodeStatus;
using workflow::WorkflowState;

const Table kDefinitions{"workflow_definitions"};
const Table kRuns{"workflow_runs"};
const Table kNodes{"workflow_nodes"};

// The null carries the text type, so an absent value is still bound as a typed parameter.
Value opt_text_value(std::optional<std::string_view> v) { return v ? text(*v) : null_of(Type::Text); }

// States and statuses are stored by name, so renaming one would leave existing rows that no longer
// match.
Value state_value(WorkflowState s) { return text(workflow::state_name(s)); }
Value status_value(WorkflowNodeStatus s) { return text(workflow::status_name(s)); }

// The run is `run_id`, in namespace `ns` when there is one.
Expr run_is(std::string_view run_id, const WorkflowNamespace& ns) {
  // Without a namespace, the run matches whichever namespace it belongs to, not just when it has
  // none. With one, a run from elsewhere looks the same as a missing run.
  Expr p = eq(kRuns["id"], text(run_id));
  if (ns) p = and_(p, eq(kRuns["namespace"], text(*ns)));
  return p;
}

void confine(Select& s, const WorkflowNamespace& ns) {
  // This applies the rule of run_is to queries that don't look for a single run id.
  if (ns) s.where(eq(kRuns["namespace"], text(*ns)));
}

Select runs_filtered(const WorkflowRunFilter& f, const WorkflowNamespace& ns) {
  Select s("workflow_runs", kRuns.cols(std::span<const std::string>(workflow_run_columns())));
  // Runs store a definition id, not a name, so the subquery collects the ids of all versions with
  // that name. A name that doesn't exist gives an empty result, not an error.
  if (f.definition_name)
    s.where(in_select(kRuns["definition_id"], Select("workflow_definitions", {kDefinitions["id"]})
                                                  .where(eq(kDefinitions["name"], text(*f.definition_name)))));
  if (f.state) s.where(eq(kRuns["state"], state_value(*f.state)));
  confine(s, ns);
  return s;
}

Expr node_is(std::string_view run_id, std::string_view node_name) {
  return and_(eq(kNodes["run_id"], text(run_id)), eq(kNodes["node_name"], text(node_name)));
}

// The key condition is set before the update is handed back, so no caller can forget it and change
// every node. Callers add their columns and, for guarded updates, further conditions that must
// hold as well.
Update node_update(std::string_view run_id, std::string_view node_name) {
  Update u("workflow_nodes");
  u.where(node_is(run_id, node_name));
  return u;
}

}  // namespace

const std::vector<std::string>& workflow_definition_columns() {
  // insert_workflow_definition passes its values by position, so a change in this order must be
  // made there too. The vector is never freed, which keeps the reference usable during shutdown.
  static const auto& cols =
      *new std::vector<std::string>{"id", "name", "version", "dag_data", "step_metadata", "created_at"};
  return cols;
}

const std::vector<std::string>& workflow_run_columns() {
  // insert_workflow_run relies on this order and adds the namespace at the end. The namespace
  // isn't listed here, so reads of a run don't return it.
  static const auto& cols = *new std::vector<std::string>{
      "id",    "definition_id", "params",           "state",     "started_at", "completed_at",
      "error", "parent_run_id", "parent_node_name", "created_at"};
  return cols;
}

const std::vector<std::string>& workflow_node_columns() {
  // The values in insert_workflow_node follow this order one for one. A column added here without
  // a value there would put the two lists out of step.
  static const auto& cols = *new std::vector<std::string>{"id",
                                                          "run_id",
                                                          "node_name",
                                                          "job_id",
                                                          "status",
                                                          "result_hash",
                                                          "fan_out_count",
                                                          "started_at",
                                                          "completed_at",
                                                          "error",
                                                          "compensation_job_id",
                                                          "compensation_started_at",
                                                          "compensation_completed_at",
                                                          "compensation_error"};
  return cols;
}

Statement select_workflow_definition(Dialect d, std::string_view id) {
  return Select("workflow_definitions", kDefinitions.cols(std::span<const std::string>(workflow_definition_columns())))
      .where(eq(kDefinitions["id"], text(id)))
      .render(d);
}

Statement select_workflow_definition_by_name(Dialect d, std::string_view name, std::optional<std::int32_t> version) {
  Select s("workflow_definitions", kDefinitions.cols(std::span<const std::string>(workflow_definition_columns())));
  s.where(eq(kDefinitions["name"], text(name)));
  // A given version must match exactly. Without one, the highest wins: of versions 1, 2 and 3,
  // version 3 is returned.
  if (version) {
    s.where(eq(kDefinitions["version"], int4(*version)));
  } else {
    s.order_by({desc(kDefinitions["version"])}).limit(1);
  }
  return s.render(d);
}

Result<Statement> insert_workflow_definition(Dialect d, const workflow::WorkflowDefinition& def,
                                             std::string_view step_metadata) {
  // If the name and version are already stored, the first definition stays, even if its content
  // differs. The id in def is then not stored, so a caller that needs the valid id must look it up
  // with select_workflow_definition_by_name.
  return Insert("workflow_definitions", workflow_definition_columns())
      .values({text(def.id), text(def.name), int4(def.version), bytes(def.dag_data), text(step_metadata),
               int8(def.created_at)})
      .on_conflict_do_nothing({"name", "version"})
      .render(d);
}

Statement count_workflow_run_in_namespace(Dialect d, std::string_view run_id, std::string_view ns) {
  // The namespace is required here, so there is no case that matches them all. The query gives one
  // row, with a count of 0 if the run is missing or belongs elsewhere.
  return Select("workflow_runs", {count_all()})
      .where(and_(eq(kRuns["id"], text(run_id)), eq(kRuns["namespace"], text(ns))))
      .render(d);
}

Statement select_workflow_run(Dialect d, std::string_view run_id, const WorkflowNamespace& ns) {
  return Select("workflow_runs", kRuns.cols(std::span<const std::string>(workflow_run_columns())))
      .where(run_is(run_id, ns))
      .render(d);
}

Statement select_child_workflow_runs(Dialect d, std::string_view parent_run_id, const WorkflowNamespace& ns) {
  Select s("workflow_runs", kRuns.cols(std::span<const std::string>(workflow_run_columns())));
  // Only direct children match; deeper levels need one query for each run found.
  s.where(eq(kRuns["parent_run_id"], text(parent_run_id)));
  confine(s, ns);
  return s.render(d);
}

Result<Statement> insert_workflow_run(Dialect d, const workflow::WorkflowRun& run, const WorkflowNamespace& ns) {
  // The shared list is copied because the extra column must not show up in later reads. The
  // namespace goes last in both the columns and the values. A run stored with a null namespace is
  // found only by callers that give none, since NULL equals nothing.
  std::vector<std::string> cols = workflow_run_columns();
  cols.emplace_back("namespace");
  return Insert("workflow_runs", std::move(cols))
      .values({text(run.id), text(run.definition_id), text_or_null(run.params), state_value(run.state),
               int8_or_null(run.started_at), int8_or_null(run.completed_at), text_or_null(run.error),
               text_or_null(run.parent_run_id), text_or_null(run.parent_node_name), int8(run.created_at),
               text_or_null(ns)})
      .render(d);
}

Result<Statement> update_workflow_run_state(Dialect d, std::string_view run_id, const WorkflowNamespace& ns,
                                            WorkflowState state, std::optional<std::string_view> error) {
  // The error is written each time, so passing none clears an earlier message. The current state
  // is not tested; finalize_workflow_run is the guarded way to end a run.
  return Update("workflow_runs")
      .set("state", state_value(state))
      .set("error", opt_text_value(error))
      .where(run_is(run_id, ns))
      .render(d);
}

Result<Statement> update_workflow_run_completed_at(Dialect d, std::string_view run_id, const WorkflowNamespace& ns,
                                                   std::int64_t completed_at) {
  return Update("workflow_runs").set("completed_at", int8(completed_at)).where(run_is(run_id, ns)).render(d);
}

Result<Statement> finalize_workflow_run(Dialect d, std::string_view run_id, const WorkflowNamespace& ns,
                                        WorkflowState state, std::optional<std::string_view> error,
                                        std::int64_t completed_at) {
  // A run in one of these states can still be ended; any other state is left as it is.
  static const auto& kLive = *new std::vector<std::string>{std::string(workflow::state_name(WorkflowState::Pending)),
                                                           std::string(workflow::state_name(WorkflowState::Running)),
                                                           std::string(workflow::state_name(WorkflowState::Paused))};
  // If two callers try to end a run, one as completed and one as failed, the first update moves it
  // out of the live states and the second matches no row. State, error and completion time change
  // in a single statement, so no reader sees an ended run without its completion time.
  return Update("workflow_runs")
      .set("state", state_value(state))
      .set("error", opt_text_value(error))
      .set("completed_at", int8(completed_at))
      .where(run_is(run_id, ns))
      .where(in_list(kRuns["state"], text_list(kLive)))
      .render(d);
}

Statement select_workflow_runs_page(Dialect d, const WorkflowRunFilter& f, const WorkflowNamespace& ns,
                                    std::int64_t limit, std::int64_t offset) {
  // The offset counts rows from the newest, so runs created between two reads push later pages
  // along. select_workflow_runs_after continues from a known row instead.
  return runs_filtered(f, ns).order_by({desc(kRuns["created_at"])}).limit(limit).offset(offset).render(d);
}

Statement select_workflow_runs_after(Dialect d, const WorkflowRunFilter& f, const WorkflowNamespace& ns,
                                     std::int64_t limit, std::int64_t created_at, std::string_view id) {
  // The caller passes created_at and id of the last row it saw. After a run created at 100 with id
  // "m", the next page holds runs created before 100, plus those created at 100 whose id sorts
  // below "m". The sort order has to match this comparison, or rows would be skipped or repeated
  // at page borders.
  return runs_filtered(f, ns)
      .where(or_(lt(kRuns["created_at"], int8(created_at)),
                 and_(eq(kRuns["created_at"], int8(created_at)), lt(kRuns["id"], text(id)))))
      .order_by({desc(kRuns["created_at"]), desc(kRuns["id"])})
      .limit(limit)
      .render(d);
}

Statement select_workflow_node(Dialect d, std::string_view run_id, std::string_view node_name) {
  return Select("workflow_nodes", kNodes.cols(std::span<const std::string>(workflow_node_columns())))
      .where(node_is(run_id, node_name))
      .render(d);
}

Statement select_workflow_nodes(Dialect d, std::string_view run_id) {
  // The rows come in no fixed order, so callers must match nodes by name, not by position.
  return Select("workflow_nodes", kNodes.cols(std::span<const std::string>(workflow_node_columns())))
      .where(eq(kNodes["run_id"], text(run_id)))
      .render(d);
}

Result<Statement> insert_workflow_node(Dialect d, const workflow::WorkflowNode& n) {
  // Absent optional values are stored as null. The claim statements depend on this: a null job_id
  // or fan_out_count marks a node that nobody has claimed yet.
  return Insert("workflow_nodes", workflow_node_columns())
      .values({text(n.id), text(n.run_id), text(n.node_name), text_or_null(n.job_id), status_value(n.status),
               text_or_null(n.result_hash), int4_or_null(n.fan_out_count), int8_or_null(n.started_at),
               int8_or_null(n.completed_at), text_or_null(n.error), text_or_null(n.compensation_job_id),
               int8_or_null(n.compensation_started_at), int8_or_null(n.compensation_completed_at),
               text_or_null(n.compensation_error)})
      .render(d);
}

Result<Statement> update_workflow_node_job_id(Dialect d, std::string_view run_id, std::string_view node_name,
                                              std::string_view job_id) {
  // This replaces a job id that is already there. Where several callers may compete,
  // claim_workflow_node_job keeps the first one.
  return node_update(run_id, node_name).set("job_id", text(job_id)).render(d);
}

Result<Statement> update_workflow_node_status(Dialect d, std::string_view run_id, std::string_view node_name,
                                              WorkflowNodeStatus status) {
  // Only the status changes; timestamps, error and result hash keep their values.
  return node_update(run_id, node_name).set("status", status_value(status)).render(d);
}

Result<Statement> update_workflow_node_running(Dialect d, std::string_view run_id, std::string_view node_name,
                                               std::int64_t started_at) {
  // The start time is overwritten on each call, so a node that is started again shows its latest
  // start.
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::Running))
      .set("started_at", int8(started_at))
      .render(d);
}

Result<Statement> update_workflow_node_completed(Dialect d, std::string_view run_id, std::string_view node_name,
                                                 std::int64_t completed_at,
                                                 std::optional<std::string_view> result_hash) {
  // Without a result hash the column is set to null, so a hash from an earlier attempt doesn't
  // linger.
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::Completed))
      .set("completed_at", int8(completed_at))
      .set("result_hash", opt_text_value(result_hash))
      .render(d);
}

Result<Statement> update_workflow_node_failed(Dialect d, std::string_view run_id, std::string_view node_name,
                                              std::string_view error) {
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::Failed))
      .set("error", text(error))
      .render(d);
}

Result<Statement> update_workflow_node_fan_out_count(Dialect d, std::string_view run_id, std::string_view node_name,
                                                     std::int32_t count) {
  // The count is set even if one is already stored, unlike in claim_workflow_fan_out.
  return node_update(run_id, node_name)
      .set("fan_out_count", int4(count))
      .set("status", status_value(WorkflowNodeStatus::Running))
      .render(d);
}

Result<Statement> claim_workflow_node_job(Dialect d, std::string_view run_id, std::string_view node_name,
                                          std::string_view job_id) {
  // If two callers offer jobs A and B for the same node, the first update stores A. The second
  // then finds job_id no longer null and changes nothing, so B is not recorded and its caller can
  // tell from the row count.
  return node_update(run_id, node_name).set("job_id", text(job_id)).where(is_null(kNodes["job_id"])).render(d);
}

Result<Statement> claim_workflow_fan_out(Dialect d, std::string_view run_id, std::string_view node_name,
                                         std::int32_t count) {
  // The count itself is the claim marker. A count of 0 claims the node as well, because 0 is not
  // null, so an empty fan-out can't be claimed twice. Count and status change together, so no
  // reader sees one without the other.
  return node_update(run_id, node_name)
      .set("fan_out_count", int4(count))
      .set("status", status_value(WorkflowNodeStatus::Running))
      .where(is_null(kNodes["fan_out_count"]))
      .render(d);
}

Result<Statement> finish_workflow_fan_out_parent(Dialect d, std::string_view run_id, std::string_view node_name,
                                                 bool succeeded, std::string_view error, std::int64_t completed_at) {
  // A parent in one of these statuses is already settled and must not be changed again.
  static const auto& kFinal =
      *new std::vector<std::string>{std::string(workflow::status_name(WorkflowNodeStatus::Completed)),
                                    std::string(workflow::status_name(WorkflowNodeStatus::Failed)),
                                    std::string(workflow::status_name(WorkflowNodeStatus::Skipped)),
                                    std::string(workflow::status_name(WorkflowNodeStatus::CacheHit))};
  Update u = node_update(run_id, node_name);
  // On success the error argument is ignored and the completion time is stored. On failure it is
  // the other way round: the error is stored and completed_at isn't touched.
  if (succeeded) {
    u.set("status", status_value(WorkflowNodeStatus::Completed)).set("completed_at", int8(completed_at));
  } else {
    u.set("status", status_value(WorkflowNodeStatus::Failed)).set("error", text(error));
  }
  // Children that finish at the same moment may each try to close the parent. Only the first
  // update finds it unsettled, so follow-up work tied to a changed row happens once.
  return u.where(not_in_list(kNodes["status"], text_list(kFinal))).render(d);
}

Result<Statement> update_workflow_node_compensation_job(Dialect d, std::string_view run_id,
                                                        std::string_view node_name,
                                                        std::string_view compensation_job_id,
                                                        std::int64_t started_at) {
  // Compensation has its own job, time and error columns, so the record of the node's original job
  // stays intact.
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::Compensating))
      .set("compensation_job_id", text(compensation_job_id))
      .set("compensation_started_at", int8(started_at))
      .render(d);
}

Result<Statement> update_workflow_node_compensated(Dialect d, std::string_view run_id, std::string_view node_name,
                                                   std::int64_t completed_at) {
  // The original completed_at is kept, so both the end of the node's work and the end of its
  // compensation can be read later.
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::Compensated))
      .set("compensation_completed_at", int8(completed_at))
      .render(d);
}

Result<Statement> update_workflow_node_compensation_failed(Dialect d, std::string_view run_id,
                                                           std::string_view node_name, std::string_view error,
                                                           std::int64_t completed_at) {
  // The message goes to compensation_error, leaving in place the error that the node itself may
  // have recorded. Here a failure stores its end time too, unlike in update_workflow_node_failed.
  return node_update(run_id, node_name)
      .set("status", status_value(WorkflowNodeStatus::CompensationFailed))
      .set("compensation_completed_at", int8(completed_at))
      .set("compensation_error", text(error))
      .render(d);
}

}  // namespace kestal::statements
