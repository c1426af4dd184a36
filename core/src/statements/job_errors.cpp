/*
 * Builds the SQL statements that write, read, count and delete rows of job_errors. Each function
 * assembles a query from bound values and renders it for the given dialect, leaving execution to
 * the caller. Old rows can go in batches: the select takes a limited set of ids below a cutoff,
 * and the delete by ids accepts such a set.
 */
#include "kestal/statements/job_errors.hpp"

namespace kestal::statements {
namespace {
using namespace kestal::sql;
const Table kErrors{"job_errors"};
}  // namespace

Result<Statement> insert_job_error(Dialect d, const JobError& e) {
  KESTAL_TRY_ASSIGN(auto st, Insert("job_errors", {"id", "job_id", "attempt", "error", "failed_at"})
                                 .values({text(e.id), text(e.job_id), int4(e.attempt), text(e.error), int8(e.failed_at)})
                                 .render(d));
  // Every value is given and bound: one text, prepared once (every failed attempt writes one).
  st.cacheable = true;
  return st;
}

Statement select_job_errors_for_job(Dialect d, std::string_view job_id, std::optional<std::int64_t> limit) {
  // Ascending attempts mean that a limit keeps the earliest failures, not the latest.
  auto q = Select("job_errors", kErrors.cols({"id", "job_id", "attempt", "error", "failed_at"}))
               .where(eq(kErrors["job_id"], text(job_id)))
               .order_by({asc(kErrors["attempt"])});
  if (limit) q.limit(*limit);
  return q.render(d);
}

Statement select_job_error_ids_before(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  // The cutoff is exclusive, and without an ORDER BY a limited batch may hold any of the matching
  // rows.
  return Select("job_errors", {kErrors["id"]}).where(lt(kErrors["failed_at"], int8(cutoff))).limit(limit).render(d);
}

Statement count_job_errors_before(Dialect d, std::int64_t cutoff) {
  return Select("job_errors", {count_all()}).where(lt(kErrors["failed_at"], int8(cutoff))).render(d);
}

Statement delete_job_errors_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("job_errors").where(in_list(kErrors["id"], text_list(std::move(ids)))).render(d);
}

Statement delete_job_errors_for_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete("job_errors").where(in_list(kErrors["job_id"], text_list(std::move(job_ids)))).render(d);
}

}  // namespace kestal::statements
