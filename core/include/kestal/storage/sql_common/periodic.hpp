// Periodic (cron) schedules on either SQL backend.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Stores the entry whole (last_run is not written: a re-registration clears it
// on both backends).
Result<void> register_periodic(SqlConn c, const PeriodicEntry& entry);
Result<std::vector<PeriodicEntry>> list_periodic(SqlConn c);
// Enabled schedules whose next_run <= now.
Result<std::vector<PeriodicEntry>> due_periodic_tasks(SqlConn c, std::int64_t now);
Result<bool> delete_periodic(SqlConn c, std::string_view name);
Result<bool> set_periodic_enabled(SqlConn c, std::string_view name, bool enabled);
// Unconditional move of the schedule; a missing name is no error.
Result<void> update_periodic_schedule(SqlConn c, std::string_view name, std::int64_t last_run,
                                      std::int64_t next_run);
// Claims the run due at `due_next_run`: moves the schedule only while its
// next_run still equals `due_next_run`. True for exactly one of several
// schedulers that read the same due row; the others get false and must not
// enqueue that run.
Result<bool> claim_periodic_run(SqlConn c, std::string_view name, std::int64_t due_next_run, std::int64_t last_run,
                                std::int64_t next_run);

}  // namespace kestal::storage::sql_common
