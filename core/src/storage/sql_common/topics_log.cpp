#include "kestal/storage/sql_common/topics_log.hpp"

#include <algorithm>

#include "kestal/common/saturating.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "kestal/storage/sql_common/topics_rows.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

const std::string_view kLog = topic_mode_text(TopicMode::Log);

}  // namespace

Result<TopicMessage> append_topic_message(SqlConn c, std::string_view topic, sql::Bytes payload,
                                          std::optional<std::string> metadata, std::optional<std::string> notes,
                                          std::optional<std::int64_t> expires_at, std::int64_t now) {
  TopicMessage m{new_uuid(), std::string(topic), std::move(payload), std::move(metadata), std::move(notes),
                 now, expires_at};
  KESTAL_TRY(c.execute(st::insert_topic_message(c.dialect(), m)));
  return m;
}

Result<std::vector<TopicMessage>> read_topic_messages(SqlConn c, std::string_view topic,
                                                      std::string_view subscription_name, std::int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto sub, c.query(st::select_subscription_cursor(c.dialect(), topic, subscription_name, kLog)));
  const db::Row* r = first_row(sub);
  if (!r) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto cursor, r->opt_text(0));
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_topic_messages_page(c.dialect(), topic, cursor, limit)));
  return read_all<TopicMessage>(rows, read_topic_message);
}

Result<bool> ack_topic_cursor(SqlConn c, std::string_view topic, std::string_view subscription_name,
                              std::string_view cursor) {
  return any_changed(c.execute(st::advance_subscription_cursor(c.dialect(), cursor, topic, subscription_name, kLog)));
}

Result<std::vector<SubscriptionLag>> topic_log_stats(SqlConn c, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto subs, c.query(st::select_subscription_cursors_by_mode(c.dialect(), kLog)));
  std::vector<SubscriptionLag> out;
  out.reserve(subs.size());
  for (const auto& r : subs) {
    RowReader rd;
    SubscriptionLag lag{rd(r.text(0)), rd(r.text(1)), rd(r.opt_text(2)), 0, std::nullopt};
    if (rd.failed()) return std::unexpected(rd.error());
    KESTAL_TRY_ASSIGN(auto counted, c.query(st::count_messages_after_cursor(c.dialect(), lag.topic, lag.cursor)));
    const db::Row* row = first_row(counted);
    if (!row) return std::unexpected(CoreError::storage("message count returned no row"));
    RowReader cr;
    lag.lag = cr(row->i64(0));
    const auto oldest = cr(row->opt_i64(1));
    if (cr.failed()) return std::unexpected(cr.error());
    if (oldest) lag.oldest_unacked_age_ms = std::max<std::int64_t>(0, sat_sub(now, *oldest));
    out.push_back(std::move(lag));
  }
  return out;
}

}  // namespace kestal::storage::sql_common
