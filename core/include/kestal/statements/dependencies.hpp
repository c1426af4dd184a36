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
// (target, waiting) of the edges into `ids`, and of the edges into the jobs
// these reach, level after level, at most `limit` rows (the first levels
// first; a job's edges may be cut short by the limit, and a job reached twice
// is read twice).
sql::Statement select_edges_below(sql::Dialect d, std::vector<std::string> ids, std::int64_t limit);
// Which of `ids` some job waits for (each once, no order).
sql::Statement select_ids_waited_for(sql::Dialect d, std::vector<std::string> ids);
// Edges whose waiting job is in `waiting_ids` or whose target is in `target_ids`.
sql::Statement delete_dependencies_of_jobs(sql::Dialect d, std::vector<std::string> waiting_ids,
                                           std::vector<std::string> target_ids);
// Ids among `ids` of live jobs that are Complete.
sql::Statement select_complete_live_ids(sql::Dialect d, std::vector<std::string> ids);

// ---- job_cascades: the cascades under way (see the 0020 migration) ---------
//
// A cascade's lease names its holder (see the 0023 migration): on SQLite the
// process of the call (a mark of this_process_mark(), passed in as
// `process`); on PostgreSQL the server's backend of the connection that ran
// the statement, "<pid>/<its start in microseconds>", written by the
// statement itself, followed by "/<process>" when `process` is not empty:
// the backend lives on for a while after its client has gone (until its
// statement ends and it reads the closed connection), and the process tells
// who is gone. `lease` is the holding call's own mark.

// One cascade: its id, the reason its error texts begin with, the jobs it
// starts from (written as encode_cascade_roots() makes them), the end of the
// lease of the call that carries it on, that call's mark, and the set of
// jobs of the bulk cancellation that left it with the text it writes for
// them (see the 0024 migration; empty `set_by`: none).
struct CascadeRow {
  std::string id;
  std::string reason;
  std::string roots;
  std::int64_t held_until = 0;
  std::string lease;
  std::string set_by;
  std::string set_name;
  std::string set_error;
};
// Written with its holder: `process` on SQLite (NULL when empty), the
// backend and `process` on PostgreSQL.
sql::Statement insert_cascade(sql::Dialect d, const CascadeRow& row, std::string_view process);
// (id, reason, roots, held_until, holder, lease, set_by, set_name,
// set_error) of one cascade, or none.
sql::Statement select_cascade(sql::Dialect d, std::string_view id);
// The same columns for at most `limit` cascades left to whoever comes: their
// lease ran out before `now`, or their holder is gone (PostgreSQL: its
// backend is no longer connected; SQLite: the holder is one of
// `gone_holders`, which the caller found ended), the longest left first.
sql::Statement select_cascades_left(sql::Dialect d, std::int64_t now, std::vector<std::string> gone_holders,
                                    std::int64_t limit);
// SQLite: the holders of the cascades whose lease has not run out at `now`.
sql::Statement select_cascade_holders(sql::Dialect d, std::int64_t now);
// Takes a cascade over for the call of mark `lease` (lease until
// `held_until`, holder as for insert_cascade), only while it is left to
// whoever comes (as select_cascades_left says; on SQLite its holder still
// `gone_holder`, when given) or the call holds it already: one row changed.
sql::Statement take_cascade(sql::Dialect d, std::string_view id, std::int64_t now, std::int64_t held_until,
                            std::string_view lease, std::string_view process,
                            const std::optional<std::string>& gone_holder);
// Renews the lease of the listed cascades that the call of mark `lease` still
// holds, to `held_until` (0: leaves them to whoever comes next), their
// holder written again (the call's connection may be another); the rows
// changed are those it held.
sql::Statement renew_cascades(sql::Dialect d, std::vector<std::string> ids, std::string_view lease,
                              std::int64_t held_until, std::string_view process);
// PostgreSQL: (id, holder, state, the start of its statement in
// microseconds) of the cascades whose lease has not run out at `now` and
// whose holder's backend is connected, with what pg_stat_activity says of it
// (state and start NULL where this role may not see them); only the cascade
// `id` when given.
sql::Statement select_held_cascade_backends(sql::Dialect d, std::int64_t now, const std::optional<std::string>& id);
// Whether any cascade is under way: the id of one, or no row.
sql::Statement select_any_cascade(sql::Dialect d);
// The ids of the next `limit` jobs that wait on another, after `after` in id
// order (each once).
sql::Statement select_waiting_ids_after(sql::Dialect d, std::string_view after, std::int64_t limit);
// For each Pending job among `ids` and each archived job it waits on that
// ended Cancelled or Dead: (its id, its namespace, that job's id, status,
// error, queue, task_name and namespace).
sql::Statement select_waiting_on_ended(sql::Dialect d, std::vector<std::string> ids);
// Removes a cascade, done, while the call of mark `lease` holds it.
sql::Statement delete_cascade(sql::Dialect d, std::string_view id, std::string_view lease);

}  // namespace kestal::statements
