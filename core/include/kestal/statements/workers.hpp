// Statements over the worker registry (`workers`), in either dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/worker.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// One row of `workers`, columns in table order.
using WorkerRow = WorkerInfo;

// The 15 columns in table order.
const std::vector<std::string>& worker_columns();

// Inserts the row or replaces the row with the same worker id whole: SQLite
// REPLACE INTO; PostgreSQL INSERT ... ON CONFLICT (worker_id) DO UPDATE SET
// every column, an absent optional value set to NULL, so both dialects leave
// the same row behind.
Result<sql::Statement> upsert_worker(sql::Dialect d, const WorkerRow& row);
sql::Statement select_workers(sql::Dialect d);
sql::Statement delete_worker(sql::Dialect d, std::string_view worker_id);
// resource_health absent writes NULL.
Result<sql::Statement> update_worker_heartbeat(sql::Dialect d, std::int64_t now,
                                               const std::optional<std::string>& resource_health,
                                               std::string_view worker_id);
Result<sql::Statement> update_worker_status(sql::Dialect d, std::string_view status,
                                            std::string_view worker_id);
// `lock` lets a reaper hold the rows it found (PostgreSQL; SQLite ignores it).
sql::Statement select_stale_worker_ids(sql::Dialect d, std::int64_t cutoff,
                                       sql::Lock lock = sql::Lock::None);
sql::Statement delete_stale_workers(sql::Dialect d, std::vector<std::string> ids, std::int64_t cutoff);
sql::Statement select_live_worker_ids(sql::Dialect d, std::int64_t cutoff);

}  // namespace kestal::statements
