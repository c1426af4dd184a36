/*
 * Decodes rows of the workflow tables into definitions, runs and nodes by column position. Each
 * reader passes its columns through one RowReader, which collects failures, and tests it once at
 * the end, so a half-read record is not returned. Definitions take a further step, in which their
 * step-metadata text is parsed and can fail on its own. Changing a column list means changing the
 * matching indexes here.
 */
#include "sql_rows.hpp"

namespace kestal::workflow::detail {

Result<WorkflowDefinition> definition_from_row(std::string id, std::string name, std::int32_t version,
                                               std::vector<std::uint8_t> dag_data, std::string_view step_metadata,
                                               std::int64_t created_at) {
  auto map = read_step_metadata_map(step_metadata);
  if (!map)
    return std::unexpected(CoreError::serialization("failed to deserialize step_metadata: " + map.error().render()));
  return WorkflowDefinition{std::move(id), std::move(name), version, std::move(dag_data), std::move(*map), created_at};
}

Result<WorkflowDefinition> read_definition(const db::Row& r) {
  db::RowReader rd;
  auto id = rd(r.text(0));
  auto name = rd(r.text(1));
  auto version = rd(r.i32(2));
  auto dag = rd(r.bytes(3));
  auto meta = rd(r.text(4));
  auto created_at = rd(r.i64(5));
  // Must come before definition_from_row, or a column that failed to read would be parsed as if it
  // were real metadata.
  if (rd.failed()) return std::unexpected(rd.error());
  return definition_from_row(std::move(id), std::move(name), version, std::move(dag), meta, created_at);
}

Result<WorkflowRun> read_run(const db::Row& r) {
  db::RowReader rd;
  WorkflowRun run;
  run.id = rd(r.text(0));
  run.definition_id = rd(r.text(1));
  run.params = rd(r.opt_text(2));
  // The text is mapped before rd.failed() is tested. That does no harm, because a run with a
  // failed column is dropped below.
  run.state = stored_state(rd(r.text(3)));
  run.started_at = rd(r.opt_i64(4));
  run.completed_at = rd(r.opt_i64(5));
  run.error = rd(r.opt_text(6));
  run.parent_run_id = rd(r.opt_text(7));
  run.parent_node_name = rd(r.opt_text(8));
  run.created_at = rd(r.i64(9));
  if (rd.failed()) return std::unexpected(rd.error());
  return run;
}

Result<WorkflowNode> read_node(const db::Row& r) {
  db::RowReader rd;
  WorkflowNode n;
  n.id = rd(r.text(0));
  n.run_id = rd(r.text(1));
  n.node_name = rd(r.text(2));
  n.job_id = rd(r.opt_text(3));
  n.status = stored_status(rd(r.text(4)));
  n.result_hash = rd(r.opt_text(5));
  n.fan_out_count = rd(r.opt_i32(6));
  n.started_at = rd(r.opt_i64(7));
  n.completed_at = rd(r.opt_i64(8));
  n.error = rd(r.opt_text(9));
  n.compensation_job_id = rd(r.opt_text(10));
  n.compensation_started_at = rd(r.opt_i64(11));
  n.compensation_completed_at = rd(r.opt_i64(12));
  n.compensation_error = rd(r.opt_text(13));
  if (rd.failed()) return std::unexpected(rd.error());
  return n;
}

}  // namespace kestal::workflow::detail
