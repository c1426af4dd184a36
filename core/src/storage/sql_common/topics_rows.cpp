/*
 * Turns raw result rows into the topic, subscription and message records used by the topic storage
 * code. Columns are read by position, so the select statements behind them must keep the same
 * column order. Each reader checks for failure once, after its last column, and returns either a
 * complete record or the error.
 */
#include "kestal/storage/sql_common/topics_rows.hpp"

#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The match is exact and case-sensitive: "log" is Log, and any other text, including "Log", is
// taken as Fanout without an error.
TopicMode topic_mode_of(std::string_view stored) { return stored == "log" ? TopicMode::Log : TopicMode::Fanout; }

Result<statements::TopicRow> read_topic_row(const db::Row& r) {
  RowReader rd;
  statements::TopicRow t{rd(r.text(0)), rd(r.text(1)), rd(r.opt_i64(2)), rd(r.i64(3))};
  if (rd.failed()) return std::unexpected(rd.error());
  return t;
}

Result<SubEntry> read_subscription(const db::Row& r) {
  RowReader rd;
  SubEntry s;
  s.topic = rd(r.text(0));
  s.subscription_name = rd(r.text(1));
  s.task_name = rd(r.text(2));
  s.queue = rd(r.text(3));
  s.active = rd(r.boolean(4));
  s.durable = rd(r.boolean(5));
  s.owner_worker_id = rd(r.opt_text(6));
  s.created_at = rd(r.i64(7));
  s.priority = rd(r.opt_i32(8));
  s.max_retries = rd(r.opt_i32(9));
  s.timeout_ms = rd(r.opt_i64(10));
  s.mode = rd(r.text(11));
  s.cursor = rd(r.opt_text(12));
  if (rd.failed()) return std::unexpected(rd.error());
  return s;
}

Result<statements::TopicMessageRow> read_topic_message(const db::Row& r) {
  RowReader rd;
  statements::TopicMessageRow m{rd(r.text(0)),      rd(r.text(1)), rd(r.bytes(2)),   rd(r.opt_text(3)),
                                rd(r.opt_text(4)), rd(r.i64(5)),  rd(r.opt_i64(6))};
  if (rd.failed()) return std::unexpected(rd.error());
  return m;
}

// Reduces a row count to whether anything changed; a failed statement stays an error and is not
// mistaken for "nothing changed".
Result<bool> any_changed(Result<std::size_t> n) {
  KESTAL_TRY(n);
  return *n > 0;
}

}  // namespace kestal::storage::sql_common
