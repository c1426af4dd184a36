/*
 * Pauses a queue by upserting a state row and resumes it by deleting that row, so a queue without
 * a row is not listed as paused.
 */
#include "kestal/storage/sql_common/queue_state.hpp"

#include "kestal/statements/queue_state.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

Result<void> pause_queue(SqlConn c, std::string_view queue_name, std::int64_t now) {
  KESTAL_TRY(c.execute(st::upsert_queue_state(c.dialect(), queue_name, true, now)));
  return {};
}

// The row count is dropped, so resuming a queue that was not paused also succeeds.
Result<void> resume_queue(SqlConn c, std::string_view queue_name) {
  KESTAL_TRY(c.execute(st::delete_queue_state(c.dialect(), queue_name)));
  return {};
}

Result<std::vector<std::string>> list_paused_queues(SqlConn c, std::int64_t limit) {
  // The caller's limit passes through history_row_cap before it reaches the statement.
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_paused_queue_names(c.dialect(), true, history_row_cap(limit))));
  return read_texts(rows);
}

}  // namespace kestal::storage::sql_common
