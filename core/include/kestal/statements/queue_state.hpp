// Statements over `queue_state`: a paused queue has a row with paused = true.
#pragma once

#include <optional>
#include <cstdint>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// Records a pause. PostgreSQL: INSERT ... ON CONFLICT (queue_name) DO UPDATE SET
// paused = $4, paused_at = $5; SQLite: REPLACE INTO ... (three binds).
Result<sql::Statement> upsert_queue_state(sql::Dialect d, std::string_view queue_name, bool paused,
                                          std::int64_t paused_at);
sql::Statement delete_queue_state(sql::Dialect d, std::string_view queue_name);
// Names of the queues whose paused flag equals `paused` (no order).
// With `limit`, at most that many rows (a negative limit reads nothing).
sql::Statement select_paused_queue_names(sql::Dialect d, bool paused = true,
                                         std::optional<std::int64_t> limit = std::nullopt);

}  // namespace kestal::statements
