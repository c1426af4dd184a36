// Paused queues on either SQL backend: a queue is paused while it has a row in
// queue_state with paused = true; resuming deletes the row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/job_errors.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Records the pause at `now` (a second pause moves paused_at to `now`). The
// name is matched exactly: any text, the empty one included, case-sensitive.
Result<void> pause_queue(SqlConn c, std::string_view queue_name, std::int64_t now);
// Deletes the queue's row, whatever it holds; an unknown name is no error.
Result<void> resume_queue(SqlConn c, std::string_view queue_name);
// The names of the paused queues in no particular order, at most
// min(limit, kMaxHistoryRowsPerRead) of them; a negative limit reads nothing.
Result<std::vector<std::string>> list_paused_queues(SqlConn c, std::int64_t limit = kMaxHistoryRowsPerRead);

}  // namespace kestal::storage::sql_common
