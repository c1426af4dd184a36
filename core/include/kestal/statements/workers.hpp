// Statements over the worker registry (`workers`), in either dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// One row of `workers`, columns in table order. Optional fields are NULL when absent.
struct WorkerRow {
  std::string worker_id;
  std::int64_t last_heartbeat = 0;
  std::string queues;
  std::string status;
  std::optional<std::string> tags;
  std::optional<std::string> resources;
  std::optional<std::string> resource_health;
  std::int32_t threads = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::string> hostname;
  std::optional<std::int32_t> pid;
  std::optional<std::string> pool_type;
  std::optional<std::string> sdk;
  std::optional<std::string> sdk_version;
  std::optional<std::string> registry_fingerprint;

  bool operator==(const WorkerRow&) const = default;
};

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
