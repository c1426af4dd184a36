// Statements over `job_dependencies`: one edge per (waiting job, job waited for).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ($1, $2, $3).
Result<sql::Statement> insert_job_dependency(sql::Dialect d, std::string_view id, std::string_view job_id,
                                             std::string_view depends_on_job_id);
// The ids a job waits for (no order).
sql::Statement select_dependencies_of(sql::Dialect d, std::string_view job_id);
// The ids of the jobs waiting for a job (no order).
sql::Statement select_dependents_of(sql::Dialect d, std::string_view job_id);
// The edges into any of `ids`: (depends_on_job_id, job_id) rows, no order.
sql::Statement select_edges_to(sql::Dialect d, std::vector<std::string> ids);
// Edges whose waiting job is in `waiting_ids` or whose target is in `target_ids`.
sql::Statement delete_dependencies_of_jobs(sql::Dialect d, std::vector<std::string> waiting_ids,
                                           std::vector<std::string> target_ids);
// Ids among `ids` of live jobs that are Complete.
sql::Statement select_complete_live_ids(sql::Dialect d, std::vector<std::string> ids);

}  // namespace kestal::statements
