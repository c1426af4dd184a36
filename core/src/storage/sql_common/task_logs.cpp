/*
 * Stores and serves task log lines through the shared SQL connection, with each statement built
 * for that connection's dialect. Both read paths cap their limit and then meet in one row reader,
 * while the write, count and delete paths each run a single statement. A database or decoding
 * error is passed back to the caller as a failed result.
 */
#include "kestal/storage/sql_common/task_logs.hpp"

#include <algorithm>

#include "kestal/common/uuid.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Takes the query's Result itself, so callers can hand over c.query(...) directly and a failed
// query returns here before a row is touched. The column numbers follow LogEntry's field order, so
// both select statements must list their columns in that same order.
Result<std::vector<LogEntry>> read_lines(Result<db::Rows> rows) {
  KESTAL_TRY(rows);
  return read_all<LogEntry>(*rows, [](const db::Row& r) -> Result<LogEntry> {
    RowReader rd;
    LogEntry e{rd(r.text(0)),     rd(r.text(1)), rd(r.text(2)), rd(r.text(3)),
               rd(r.text(4)),     rd(r.opt_text(5)), rd(r.i64(6)), rd(r.opt_text(7))};
    if (rd.failed()) return std::unexpected(rd.error());
    return e;
  });
}

}  // namespace

Result<void> write_task_log(SqlConn c, const NewTaskLog& line, std::int64_t now) {
  // The same `now` seeds the id and fills the time field, so a line's id and its time come from
  // one clock value.
  const LogEntry e{new_uuid_at(now), line.job_id, line.task_name, line.level, line.message,
                   line.extra,       now,         line.namespace_};
  KESTAL_TRY(c.execute(st::insert_task_log(c.dialect(), e)));
  return {};
}

Result<std::vector<LogEntry>> get_task_logs(SqlConn c, std::string_view job_id,
                                            const std::optional<std::string>& namespace_, std::int64_t limit) {
  return read_lines(
      c.query(st::select_task_logs_for_job(c.dialect(), job_id, namespace_, std::min(limit, kMaxTaskLogsPerRead))));
}

Result<std::vector<LogEntry>> query_task_logs(SqlConn c, st::TaskLogQuery q) {
  // q is a by-value copy, so capping it leaves the caller's query as it was. Limits below the cap
  // pass through unchanged.
  q.limit = std::min(q.limit, kMaxTaskLogsPerRead);
  return read_lines(c.query(st::select_task_logs_page(c.dialect(), q)));
}

Result<std::uint64_t> count_task_logs_before(SqlConn c, std::int64_t cutoff) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_task_logs_before(c.dialect(), cutoff)));
  return db::count_or_zero(rows);
}

Result<std::uint64_t> delete_task_logs_for_jobs(SqlConn c, std::vector<std::string> job_ids) {
  return affected(c.execute(st::delete_task_logs_for_jobs(c.dialect(), std::move(job_ids))));
}

}  // namespace kestal::storage::sql_common
