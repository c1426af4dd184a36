/*
 * Builds the statements that register, list, enable and delete periodic tasks and move their run
 * times on. Due entries are read with select_due_periodic_tasks(), and claim_periodic_run() then
 * advances one only if its next_run is still the value the caller read. Both ways of writing run
 * times share run_times(), so they set the same two columns.
 */
#include "kestal/statements/periodic.hpp"

#include "row_upsert.hpp"

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kPeriodic{"periodic_tasks"};

Select select_all() {
  return Select("periodic_tasks", kPeriodic.cols(std::span<const std::string>(periodic_columns())));
}

// Returned unrendered so that claim_periodic_run() can add its extra condition to the name match.
Update run_times(std::int64_t last_run, std::int64_t next_run, std::string_view name) {
  Update u("periodic_tasks");
  u.set("last_run", int8(last_run)).set("next_run", int8(next_run)).where(eq(kPeriodic["name"], text(name)));
  return u;
}

}  // namespace

const std::vector<std::string>& periodic_columns() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static const auto& cols = *new std::vector<std::string>{"name",  "task_name", "cron_expr", "args",     "kwargs",
                                                          "queue", "enabled",   "last_run",  "next_run", "timezone"};
  return cols;
}

Statement select_periodic_tasks(Dialect d) { return select_all().render(d); }

// An entry whose next_run equals now is already due; a disabled one is left out however late it
// is.
Statement select_due_periodic_tasks(Dialect d, std::int64_t now) {
  return select_all()
      .where(and_(eq(kPeriodic["enabled"], boolean(true)), le(kPeriodic["next_run"], int8(now))))
      .render(d);
}

// last_run is not among the inserted columns but is set to NULL on conflict, so registering a task
// again clears its last run.
Result<Statement> upsert_periodic_task(Dialect d, const PeriodicEntry& e) {
  return detail::whole_row_upsert(d, "periodic_tasks", "name",
                                  {{"name", text(e.name), Type::Text},
                                   {"task_name", text(e.task_name), Type::Text},
                                   {"cron_expr", text(e.cron_expr), Type::Text},
                                   {"args", opt_bytes(e.args), Type::Bytes},
                                   {"kwargs", opt_bytes(e.kwargs), Type::Bytes},
                                   {"queue", text(e.queue), Type::Text},
                                   {"enabled", boolean(e.enabled), Type::Bool},
                                   {"next_run", int8(e.next_run), Type::Int8},
                                   {"timezone", opt_text(e.timezone), Type::Text}},
                                  {{"last_run", Expr(null_of(Type::Int8))}});
}

Statement delete_periodic_task(Dialect d, std::string_view name) {
  return Delete("periodic_tasks").where(eq(kPeriodic["name"], text(name))).render(d);
}

Result<Statement> update_periodic_enabled(Dialect d, bool enabled, std::string_view name) {
  return Update("periodic_tasks").set("enabled", boolean(enabled)).where(eq(kPeriodic["name"], text(name))).render(d);
}

Result<Statement> update_periodic_run_times(Dialect d, std::int64_t last_run, std::int64_t next_run,
                                            std::string_view name) {
  return run_times(last_run, next_run, name).render(d);
}

// A compare-and-set on next_run. If two callers both read 1000 and both try to set 2000, the first
// update matches and the second finds 2000 and changes no row. This works only while the new
// next_run differs from the expected one.
Result<Statement> claim_periodic_run(Dialect d, std::int64_t last_run, std::int64_t next_run,
                                     std::string_view name, std::int64_t expected_next_run) {
  return run_times(last_run, next_run, name).where(eq(kPeriodic["next_run"], int8(expected_next_run))).render(d);
}

}  // namespace kestal::statements
