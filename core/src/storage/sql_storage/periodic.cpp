// SqlStorage: periodic schedules.
#include "sql_storage.hpp"

#include "kestal/rules/listing_order.hpp"
#include "kestal/storage/sql_common/periodic.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

Result<void> SqlStorage::register_periodic(const PeriodicEntry& entry) {
  return with_conn([&](SqlConn c) { return sql_common::register_periodic(c, entry); });
}

Result<std::vector<PeriodicEntry>> SqlStorage::list_periodic() {
  KESTAL_TRY_ASSIGN(auto schedules, with_conn([&](SqlConn c) { return sql_common::list_periodic(c); }));
  // Ordered in place after the connection is released, by the shared listing rule rather than by
  // the SQL of one dialect.
  order_schedules(schedules);
  return schedules;
}

Result<bool> SqlStorage::delete_periodic(std::string_view name) {
  return with_conn([&](SqlConn c) { return sql_common::delete_periodic(c, name); });
}

Result<bool> SqlStorage::set_periodic_enabled(std::string_view name, bool enabled) {
  return with_conn([&](SqlConn c) { return sql_common::set_periodic_enabled(c, name, enabled); });
}

Result<DueSchedules> SqlStorage::due_periodic_tasks(std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto entries, with_conn([&](SqlConn c) { return sql_common::due_periodic_tasks(c, now); }));
  // The entries are moved into the first member and the second is left empty: this store reports
  // nothing through it.
  return DueSchedules{std::move(entries), {}};
}

// Sets the new times without saying which run they belong to, and answers no more than success or
// failure. claim_periodic_run below also takes the due time the caller acted on and answers yes or
// no.
Result<void> SqlStorage::update_periodic_schedule(std::string_view name, std::int64_t last_run,
                                                  std::int64_t next_run) {
  return with_conn([&](SqlConn c) { return sql_common::update_periodic_schedule(c, name, last_run, next_run); });
}

Result<bool> SqlStorage::claim_periodic_run(std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                            std::int64_t next_run) {
  // due_next_run, last_run and next_run are three integers of the same type in a row, so a change
  // in their order compiles without complaint; keep it the same here and in the shared function.
  return with_conn(
      [&](SqlConn c) { return sql_common::claim_periodic_run(c, name, due_next_run, last_run, next_run); });
}

}  // namespace kestal::storage
