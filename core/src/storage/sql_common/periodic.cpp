/*
 * Keeps the stored periodic tasks: entries are upserted, listed, switched on or off, deleted and
 * given new run times. Both reads share one row decoder, and the writes that answer a bool take it
 * from the affected row count.
 */
#include "kestal/storage/sql_common/periodic.hpp"

#include "kestal/statements/periodic.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<PeriodicEntry> read_entry(const db::Row& r) {
  RowReader rd;
  PeriodicEntry e{rd(r.text(0)),    rd(r.text(1)),    rd(r.text(2)),    rd(r.opt_bytes(3)), rd(r.opt_bytes(4)),
                  rd(r.text(5)),    rd(r.boolean(6)), rd(r.opt_i64(7)), rd(r.i64(8)),       rd(r.opt_text(9))};
  if (rd.failed()) return std::unexpected(rd.error());
  return e;
}

// Takes the query's Result unopened, so a failed query comes out as the same error and the callers
// need no check.
Result<std::vector<PeriodicEntry>> read_entries(Result<db::Rows> rows) {
  KESTAL_TRY(rows);
  return read_all<PeriodicEntry>(*rows, read_entry);
}

// Zero rows is a plain false and not an error: the statement matched nothing.
Result<bool> changed(Result<std::size_t> n) {
  KESTAL_TRY(n);
  return *n > 0;
}

}  // namespace

Result<void> register_periodic(SqlConn c, const PeriodicEntry& entry) {
  KESTAL_TRY(c.execute(st::upsert_periodic_task(c.dialect(), entry)));
  return {};
}

Result<std::vector<PeriodicEntry>> list_periodic(SqlConn c) {
  return read_entries(c.query(st::select_periodic_tasks(c.dialect())));
}

Result<std::vector<PeriodicEntry>> due_periodic_tasks(SqlConn c, std::int64_t now) {
  return read_entries(c.query(st::select_due_periodic_tasks(c.dialect(), now)));
}

Result<bool> delete_periodic(SqlConn c, std::string_view name) {
  return changed(c.execute(st::delete_periodic_task(c.dialect(), name)));
}

Result<bool> set_periodic_enabled(SqlConn c, std::string_view name, bool enabled) {
  return changed(c.execute(st::update_periodic_enabled(c.dialect(), enabled, name)));
}

// The row count is dropped, so a name without a row still returns success.
Result<void> update_periodic_schedule(SqlConn c, std::string_view name, std::int64_t last_run,
                                      std::int64_t next_run) {
  KESTAL_TRY(c.execute(st::update_periodic_run_times(c.dialect(), last_run, next_run, name)));
  return {};
}

// Unlike update_periodic_schedule, this also passes the due time the caller saw and reports
// whether a row changed, so the caller can tell a won claim from one that matched nothing.
Result<bool> claim_periodic_run(SqlConn c, std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                std::int64_t next_run) {
  return changed(c.execute(st::claim_periodic_run(c.dialect(), last_run, next_run, name, due_next_run)));
}

}  // namespace kestal::storage::sql_common
