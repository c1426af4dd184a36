// Statements over `queue_state`: a paused queue has a row with paused = true.
#pragma once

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
sql::Statement select_paused_queue_names(sql::Dialect d, bool paused = true);

}  // namespace kestal::statements
