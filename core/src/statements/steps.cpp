/*
 * Builds the statements that record the steps of a job and read them back by position or by key. A
 * step belongs to a job_id and is placed in it by seq; the lookups return at most one row, and the
 * page lists the steps in seq order. Steps can be deleted for one job or for a list of jobs.
 */
#include "kestal/statements/steps.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kSteps{"job_steps"};

Expr job_is(std::string_view job_id) { return eq(kSteps["job_id"], text(job_id)); }

Expr job_and_seq(std::string_view job_id, std::int32_t seq) {
  return and_(job_is(job_id), eq(kSteps["seq"], int4(seq)));
}

}  // namespace

const std::vector<std::string>& job_step_columns() {
  static const auto& cols = *new std::vector<std::string>{"id",   "job_id", "namespace",  "step_key", "seq",
                                                          "kind", "result", "result_len", "wake_at",  "created_at"};
  return cols;
}

// No conflict clause is added, so a row that breaks a unique constraint makes the statement fail
// instead of replacing the stored step. The cells follow the order of job_step_columns().
Result<Statement> insert_job_step(Dialect d, const JobStepRow& r) {
  return Insert("job_steps", job_step_columns())
      .values({text(r.id), text(r.job_id), opt_text(r.namespace_), text(r.step_key), int4(r.seq), text(r.kind),
               opt_bytes(r.result), int4(r.result_len), opt_int8(r.wake_at), int8(r.created_at)})
      .render(d);
}

Statement count_job_steps(Dialect d, std::string_view job_id) {
  return Select("job_steps", {count_all()}).where(job_is(job_id)).render(d);
}

// Adds up the stored result_len values and never measures the results themselves, so the total is
// only as right as the lengths given to insert_job_step().
Statement sum_job_step_bytes(Dialect d, std::string_view job_id) {
  return Select("job_steps", {sum_of(kSteps["result_len"])}).where(job_is(job_id)).limit(1).render(d);
}

Statement select_step_at_seq(Dialect d, std::string_view job_id, std::int32_t seq) {
  return Select("job_steps", kSteps.cols({"step_key", "kind", "result"}))
      .where(job_and_seq(job_id, seq))
      .limit(1)
      .render(d);
}

// Reads the same row as select_step_at_seq() would, but with wake_at in place of the result.
Statement select_sleep_step_at_seq(Dialect d, std::string_view job_id, std::int32_t seq) {
  return Select("job_steps", kSteps.cols({"step_key", "kind", "wake_at"}))
      .where(job_and_seq(job_id, seq))
      .limit(1)
      .render(d);
}

Statement select_step_seq_by_key(Dialect d, std::string_view job_id, std::string_view step_key) {
  return Select("job_steps", {kSteps["seq"]})
      .where(and_(job_is(job_id), eq(kSteps["step_key"], text(step_key))))
      .limit(1)
      .render(d);
}

Statement delete_job_steps_for_job(Dialect d, std::string_view job_id) {
  return Delete("job_steps").where(job_is(job_id)).render(d);
}

Statement delete_job_steps_for_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete("job_steps").where(in_list(kSteps["job_id"], text_list(std::move(job_ids)))).render(d);
}

// No namespace means no filter, not a search for rows without one. When one is given, rows whose
// namespace is NULL do not match. No limit is set, so the whole job is returned.
Statement select_job_steps_page(Dialect d, std::string_view job_id, const std::optional<std::string>& namespace_) {
  Select s("job_steps", kSteps.cols(std::span<const std::string>(job_step_columns())));
  s.where(job_is(job_id));
  if (namespace_) s.where(eq(kSteps["namespace"], text(*namespace_)));
  return s.order_by({asc(kSteps["seq"])}).render(d);
}

}  // namespace kestal::statements
