/*
 * Records the outcome of a replayed job beside that of the original, and reads the history back by
 * original job id. Each record is a new row under a fresh id, so replaying one job twice leaves
 * two entries.
 */
#include "kestal/storage/sql_common/replay.hpp"

#include "kestal/common/uuid.hpp"
#include "kestal/statements/replay.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

Result<void> record_replay_history(SqlConn c, const NewReplay& replay, std::int64_t now) {
  const ReplayHistoryEntry row{new_uuid(),          replay.original_job_id, replay.replay_job_id,
                               now,                 replay.original_result, replay.replay_result,
                               replay.original_error, replay.replay_error};
  KESTAL_TRY(c.execute(st::insert_replay_history(c.dialect(), row)));
  return {};
}

// Reads by position, in the field order that record_replay_history fills. Results and errors may
// be null; a failure in any column fails the whole entry.
Result<ReplayHistoryEntry> read_replay_entry(const db::Row& r) {
  RowReader rd;
  ReplayHistoryEntry e{rd(r.text(0)),      rd(r.text(1)),      rd(r.text(2)),     rd(r.i64(3)),
                       rd(r.opt_bytes(4)), rd(r.opt_bytes(5)), rd(r.opt_text(6)), rd(r.opt_text(7))};
  if (rd.failed()) return std::unexpected(rd.error());
  return e;
}

// A job without replays gives an empty list. The limit goes through history_row_cap first.
Result<std::vector<ReplayHistoryEntry>> get_replay_history(SqlConn c, std::string_view original_job_id,
                                                           std::int64_t limit) {
  KESTAL_TRY_ASSIGN(auto rows,
                    c.query(st::select_replay_history_for_job(c.dialect(), original_job_id, history_row_cap(limit))));
  return read_all<ReplayHistoryEntry>(rows, read_replay_entry);
}

}  // namespace kestal::storage::sql_common
