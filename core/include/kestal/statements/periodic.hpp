// Statements over periodic (cron) schedules (`periodic_tasks`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 10 columns in the order of `PeriodicEntry`'s fields.
const std::vector<std::string>& periodic_columns();

sql::Statement select_periodic_tasks(sql::Dialect d);
// Enabled schedules with next_run <= now.
sql::Statement select_due_periodic_tasks(sql::Dialect d, std::int64_t now);
// Writes every column but last_run and rewrites the row whole: SQLite REPLACE
// INTO; PostgreSQL ON CONFLICT (name) DO UPDATE SET every column, an absent
// optional value and last_run set to NULL, as REPLACE leaves them.
Result<sql::Statement> upsert_periodic_task(sql::Dialect d, const PeriodicEntry& e);
sql::Statement delete_periodic_task(sql::Dialect d, std::string_view name);
Result<sql::Statement> update_periodic_enabled(sql::Dialect d, bool enabled, std::string_view name);
Result<sql::Statement> update_periodic_run_times(sql::Dialect d, std::int64_t last_run, std::int64_t next_run,
                                                 std::string_view name);
// The same write guarded by the due time the caller read: it changes a row only
// while next_run still equals `expected_next_run`, so one due run is claimed by
// one scheduler.
Result<sql::Statement> claim_periodic_run(sql::Dialect d, std::int64_t last_run, std::int64_t next_run,
                                          std::string_view name, std::int64_t expected_next_run);

}  // namespace kestal::statements
