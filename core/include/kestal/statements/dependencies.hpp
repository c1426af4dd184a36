// Statements over `job_dependencies`: one edge per (waiting job, job waited for).
#pragma once

#include <cstdint>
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
// Which of `ids` some job waits for (each once, no order).
sql::Statement select_ids_waited_for(sql::Dialect d, std::vector<std::string> ids);
// Edges whose waiting job is in `waiting_ids` or whose target is in `target_ids`.
sql::Statement delete_dependencies_of_jobs(sql::Dialect d, std::vector<std::string> waiting_ids,
                                           std::vector<std::string> target_ids);
// Ids among `ids` of live jobs that are Complete.
sql::Statement select_complete_live_ids(sql::Dialect d, std::vector<std::string> ids);

// ---- job_cascades: the cascades under way (see the 0020 migration) ---------

// One cascade: its id, the reason its error texts begin with, the jobs it
// starts from (written as encode_cascade_roots() makes them) and the end of
// the lease of the call that carries it on.
struct CascadeRow {
  std::string id;
  std::string reason;
  std::string roots;
  std::int64_t held_until = 0;
};
Result<sql::Statement> insert_cascade(sql::Dialect d, const CascadeRow& row);
// (id, reason, roots, held_until) of one cascade, or none.
sql::Statement select_cascade(sql::Dialect d, std::string_view id);
// (id, reason, roots, held_until) of at most `limit` cascades whose lease ran
// out before `now`, the longest left first.
sql::Statement select_cascades_left(sql::Dialect d, std::int64_t now, std::int64_t limit);
// Takes a cascade over: its lease becomes `held_until`, only while the old
// one ran out before `now` (one row changed: taken).
Result<sql::Statement> take_cascade(sql::Dialect d, std::string_view id, std::int64_t now, std::int64_t held_until);
// Sets the lease of the listed cascades (a renewal, or 0 to leave them to
// whoever comes next).
Result<sql::Statement> set_cascades_held_until(sql::Dialect d, std::vector<std::string> ids, std::int64_t held_until);
sql::Statement delete_cascade(sql::Dialect d, std::string_view id);

}  // namespace kestal::statements
