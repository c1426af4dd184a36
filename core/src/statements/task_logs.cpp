/*
 * Builds the statements that write, query and purge task log lines. Reads for one job run oldest
 * first, while the filtered page runs newest first. Purging by age can go in batches:
 * select_task_log_ids_before() picks up to a limit of ids, and delete_task_logs_by_ids() removes
 * them.
 */
#include "kestal/statements/task_logs.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kLogs{"task_logs"};

Select select_lines() { return Select("task_logs", kLogs.cols(std::span<const std::string>(task_log_columns()))); }

}  // namespace

const std::vector<std::string>& task_log_columns() {
  static const auto& cols =
      *new std::vector<std::string>{"id", "job_id", "task_name", "level", "message", "extra", "logged_at", "namespace"};
  return cols;
}

// Cells are matched to task_log_columns() by position, so a new column must be added at the same
// place in both.
Result<Statement> insert_task_log(Dialect d, const LogEntry& e) {
  return Insert("task_logs", task_log_columns())
      .values({text(e.id), text(e.job_id), text(e.task_name), text(e.level), text(e.message), opt_text(e.extra),
               int8(e.logged_at), opt_text(e.namespace_)})
      .render(d);
}

Statement select_task_logs_for_job(Dialect d, std::string_view job_id, const std::optional<std::string>& namespace_,
                                   std::int64_t limit) {
  Select s = select_lines();
  s.where(eq(kLogs["job_id"], text(job_id)));
  if (namespace_) s.where(eq(kLogs["namespace"], text(*namespace_)));
  return s.order_by({asc(kLogs["logged_at"])}).limit(limit).render(d);
}

// since is inclusive and applies to every query; each other filter narrows the result only when it
// is given.
Statement select_task_logs_page(Dialect d, const TaskLogQuery& q) {
  Select s = select_lines();
  s.where(ge(kLogs["logged_at"], int8(q.since)));
  if (q.task_name) s.where(eq(kLogs["task_name"], text(*q.task_name)));
  if (q.level) s.where(eq(kLogs["level"], text(*q.level)));
  if (q.namespace_) s.where(eq(kLogs["namespace"], text(*q.namespace_)));
  return s.order_by({desc(kLogs["logged_at"])}).limit(q.limit).render(d);
}

// The cutoff is exclusive: with 1000, a line logged at 999 is picked and one at 1000 is kept. No
// order is asked for, so with more matches than the limit, which ids come back is up to the
// database.
Statement select_task_log_ids_before(Dialect d, std::int64_t cutoff, std::int64_t limit) {
  return Select("task_logs", {kLogs["id"]}).where(lt(kLogs["logged_at"], int8(cutoff))).limit(limit).render(d);
}

// Uses the same condition as select_task_log_ids_before(), so both agree on which lines are old.
Statement count_task_logs_before(Dialect d, std::int64_t cutoff) {
  return Select("task_logs", {count_all()}).where(lt(kLogs["logged_at"], int8(cutoff))).render(d);
}

Statement delete_task_logs_by_ids(Dialect d, std::vector<std::string> ids) {
  return Delete("task_logs").where(in_list(kLogs["id"], text_list(std::move(ids)))).render(d);
}

Statement delete_task_logs_for_jobs(Dialect d, std::vector<std::string> job_ids) {
  return Delete("task_logs").where(in_list(kLogs["job_id"], text_list(std::move(job_ids)))).render(d);
}

}  // namespace kestal::statements
