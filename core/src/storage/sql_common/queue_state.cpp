#include "kestal/storage/sql_common/queue_state.hpp"

#include "kestal/statements/queue_state.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

Result<void> pause_queue(SqlConn c, std::string_view queue_name, std::int64_t now) {
  auto n = c.execute(st::upsert_queue_state(c.dialect(), queue_name, true, now));
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<void> resume_queue(SqlConn c, std::string_view queue_name) {
  auto n = c.execute(st::delete_queue_state(c.dialect(), queue_name));
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<std::vector<std::string>> list_paused_queues(SqlConn c, std::int64_t limit) {
  auto rows = c.query(st::select_paused_queue_names(c.dialect(), true, history_row_cap(limit)));
  if (!rows) return std::unexpected(rows.error());
  return read_texts(*rows);
}

}  // namespace kestal::storage::sql_common
