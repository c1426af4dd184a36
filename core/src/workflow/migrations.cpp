/*
 * Describes the workflow tables as a list of named migrations, each pairing a name with a function
 * that builds its statements for a given SQL dialect. Small helpers build the columns, tables and
 * indexes, and the migration functions collect the results in the order the statements depend on
 * one another. Later migrations rely on what earlier ones created, so the order of the list
 * matters as much as the order inside a function.
 */
#include "kestal/workflow/migrations.hpp"

#include <optional>

#include "kestal/schema/statements.hpp"
#include "kestal/sql/ddl.hpp"

namespace kestal::workflow {

namespace {

using K = sql::ColumnKind;
using schema::MigrationStatement;
using schema::ToleratedError;
using Out = std::vector<MigrationStatement>;

// The column helpers differ in two flags: key and req set the third field where opt clears it, and
// key alone also sets the last.
sql::ColumnDef key(const char* name) { return {name, K::Text, true, std::nullopt, true}; }
sql::ColumnDef req(const char* name, K kind) { return {name, kind, true, std::nullopt, false}; }
sql::ColumnDef req(const char* name, K kind, sql::DefaultValue d) { return {name, kind, true, std::move(d), false}; }
sql::ColumnDef opt(const char* name, K kind) { return {name, kind, false, std::nullopt, false}; }

MigrationStatement table(sql::Dialect d, const char* name, std::vector<sql::ColumnDef> columns) {
  return {sql::create_table(d, sql::TableDef{name, std::move(columns), {}, true}), ToleratedError::None};
}

MigrationStatement index(sql::Dialect d, const char* name, const char* table, std::vector<const char*> columns,
                         bool unique = false) {
  sql::IndexDef def{name, table, {}, unique, std::nullopt, true};
  for (const char* c : columns) def.columns.push_back({c, false});
  return {sql::create_index(d, def), ToleratedError::None};
}

Out initial(sql::Dialect d) {
  Out out;
  out.push_back(table(d, "workflow_definitions",
                      {key("id"), req("name", K::Text), req("version", K::Integer, std::int64_t{1}),
                       req("dag_data", K::Blob), req("step_metadata", K::Text), req("created_at", K::BigInt)}));
  out.push_back(table(d, "workflow_runs",
                      {key("id"), req("definition_id", K::Text), opt("params", K::Text),
                       req("state", K::Text, std::string("pending")), opt("started_at", K::BigInt),
                       opt("completed_at", K::BigInt), opt("error", K::Text), opt("parent_run_id", K::Text),
                       opt("parent_node_name", K::Text), req("created_at", K::BigInt)}));
  out.push_back(table(d, "workflow_nodes",
                      {key("id"), req("run_id", K::Text), req("node_name", K::Text), opt("job_id", K::Text),
                       req("status", K::Text, std::string("pending")), opt("result_hash", K::Text),
                       opt("fan_out_count", K::Integer), opt("fan_in_data", K::Text), opt("started_at", K::BigInt),
                       opt("completed_at", K::BigInt), opt("error", K::Text)}));
  // Two definitions may share a name as long as their versions differ: "etl" 1 and "etl" 2 fit
  // side by side, a second "etl" 1 is refused.
  out.push_back(index(d, "idx_wf_def_name_version", "workflow_definitions", {"name", "version"}, true));
  // A node name is unique within its run, not across runs, so two runs of one definition can both
  // have a node "load".
  out.push_back(index(d, "idx_wf_node_run_name", "workflow_nodes", {"run_id", "node_name"}, true));
  out.push_back(index(d, "idx_wf_def_name", "workflow_definitions", {"name"}));
  out.push_back(index(d, "idx_wf_run_def", "workflow_runs", {"definition_id"}));
  out.push_back(index(d, "idx_wf_run_state", "workflow_runs", {"state"}));
  out.push_back(index(d, "idx_wf_node_run", "workflow_nodes", {"run_id"}));
  out.push_back(index(d, "idx_wf_node_status", "workflow_nodes", {"run_id", "status"}));
  // These columns are added to workflow_nodes by separate statements, so they must come after the
  // statement that creates the table.
  for (auto c : {opt("compensation_job_id", K::Text), opt("compensation_started_at", K::BigInt),
                 opt("compensation_completed_at", K::BigInt), opt("compensation_error", K::Text)})
    out.push_back(schema::add_column_statement(d, "workflow_nodes", c));
  return out;
}

Out indexes(sql::Dialect d) { return {index(d, "idx_workflow_runs_created_at", "workflow_runs", {"created_at"})}; }

// The column comes first because the index names it. With namespace leading and created_at second,
// the index suits reading one namespace's runs in order of creation.
Out run_namespace(sql::Dialect d) {
  return {schema::add_column_statement(d, "workflow_runs", opt("namespace", K::Text)),
          index(d, "idx_workflow_runs_namespace_created_at", "workflow_runs", {"namespace", "created_at"})};
}

// Removes the column that the initial migration creates. NoSuchColumn is named as tolerated here,
// whereas the table and index helpers tolerate nothing.
Out drop_fan_in_data(sql::Dialect d) {
  return {{sql::drop_column(d, "workflow_nodes", "fan_in_data"), ToleratedError::NoSuchColumn}};
}

}  // namespace

const std::vector<schema::Migration>& workflow_migrations() {
  // Built once, on the first call, and deliberately never freed: the returned reference stays
  // valid even while other static objects are being destroyed at exit.
  static const auto& kMigrations = *new std::vector<schema::Migration>{
      {"0001_workflow_initial", initial},
      {"0002_workflow_indexes", indexes},
      {"0003_workflow_run_namespace", run_namespace},
      {"0004_workflow_drop_fan_in_data", drop_fan_in_data},
  };
  return kMigrations;
}

}  // namespace kestal::workflow
