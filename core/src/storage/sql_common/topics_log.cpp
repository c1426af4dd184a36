/*
 * Appends messages to log topics and lets subscriptions read them behind a cursor. Message ids are
 * the ordering key, so an append reads the topic's last id and makes sure that the new one sorts
 * above it, even when the clock or the random bits would put it lower. Look-up, id choice and
 * insert share one write transaction. Readers fetch a page after their stored cursor and move that
 * cursor in a separate acknowledging call, and the statistics count what lies beyond it.
 */
#include "kestal/storage/sql_common/topics_log.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestal/common/hex.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/common/uuid.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "kestal/storage/sql_common/topics_rows.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

const std::string_view kLog = topic_mode_text(TopicMode::Log);

constexpr std::size_t kUuidTextLength = 36;

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Accepts only the 36-character hyphenated form in lower case. Upper case is refused because ids
// are compared as text, where 'A' and 'a' sort differently.
std::optional<UuidBytes> parse_uuid_text(std::string_view s) {
  if (s.size() != kUuidTextLength) return std::nullopt;
  UuidBytes b{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (s[i] != '-') return std::nullopt;
      continue;
    }
    // Lower case only, as format_uuid writes an id.
    const int v = s[i] >= 'A' && s[i] <= 'F' ? -1 : hex_value(s[i]);
    if (v < 0) return std::nullopt;
    // Two digits fill one byte, high half first: for "3a", nibble 0 stores 0x30 and nibble 1 adds
    // 0x0a, giving 0x3a. The separate nibble counter is needed because hyphens advance i but not
    // the output position.
    b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return b;
}

// Counts the id up by one in its random bits (the 62 bits after the variant,
// then the 12 after the version), carrying into the time stamp; version and
// variant stay. Nothing when every field is at its end.
std::optional<UuidBytes> uuid_successor(UuidBytes b) {
  // A byte that wraps to zero carries into the one before it, so bytes ending in 01 ff become 02
  // 00. The loop stops at byte 9 because byte 8 shares its top two bits with the variant.
  for (std::size_t i = 15; i >= 9; --i)
    if (++b[i] != 0) return b;
  if ((b[8] & 0x3F) != 0x3F) {
    ++b[8];
    return b;
  }
  // The low six bits were full, so they restart at zero while the variant bits are kept: 0xbf
  // becomes 0x80 and the carry moves on to byte 7.
  b[8] &= 0xC0;
  if (++b[7] != 0) return b;
  // Only the low half of byte 6 counts; the high half is the version. 0x74 becomes 0x75, whereas
  // 0x7f is reset to 0x70 below and the carry goes into the time stamp.
  if ((b[6] & 0x0F) != 0x0F) {
    ++b[6];
    return b;
  }
  b[6] &= 0xF0;
  // The decrement sits in the condition, so the body sees 5 down to 0 and the unsigned index never
  // wraps inside it.
  for (std::size_t i = 6; i-- > 0;)
    if (++b[i] != 0) return b;
  return std::nullopt;
}

// Must run inside a write transaction, since the id chosen from the last message is only valid
// while no other append to the topic can slip in before the insert.
Result<TopicMessage> append_in_tx(SqlConn tx, TopicMessage m,
                                  const std::optional<std::string_view>& idempotency_key = std::nullopt) {
  // PostgreSQL needs this explicit per-topic lock before the reads that follow; otherwise two
  // appends could see the same last id.
  if (tx.postgres()) KESTAL_TRY(tx.query(st::lock_topic_for_append(m.topic)));
  if (idempotency_key) {
    // Under the topic's append lock no other append of this key can commit
    // between the look-up and the insert.
    KESTAL_TRY_ASSIGN(const db::Rows held,
                      tx.query(st::select_message_by_idempotency_key(tx.dialect(), m.topic, *idempotency_key)));
    // A repeated key returns the message stored the first time; the payload, metadata and fresh id
    // of the new call are dropped.
    if (const db::Row* r = first_row(held)) return read_topic_message(*r);
  }
  // An empty topic has no last id, so the generated id is used as it is.
  KESTAL_TRY_ASSIGN(const db::Rows last, tx.query(st::select_last_message_id(tx.dialect(), m.topic)));
  if (const db::Row* r = first_row(last)) {
    KESTAL_TRY_ASSIGN(const std::string last_id, r->text(0));
    auto id = message_id_after(last_id, std::move(m.id));
    if (!id)
      return std::unexpected(CoreError::storage(
          fmt::format("topic {} holds message id {}, above which no message id can be made", m.topic, last_id)));
    m.id = std::move(*id);
  }
  if (idempotency_key)
    KESTAL_TRY(tx.execute(st::insert_topic_message(tx.dialect(), m, *idempotency_key)));
  else
    KESTAL_TRY(tx.execute(st::insert_topic_message(tx.dialect(), m)));
  return m;
}

}  // namespace

// Compares as text and keeps the candidate when it already sorts higher. Otherwise the answer is
// built from `last`, not from the candidate: a last id ending in 0009 gives one ending in 000a.
// Nothing is returned when `last` is not a canonical UUID text or has no successor.
std::optional<std::string> message_id_after(std::string_view last, std::string candidate) {
  if (candidate > last) return candidate;
  auto bytes = parse_uuid_text(last);
  if (!bytes) return std::nullopt;
  auto next = uuid_successor(*bytes);
  if (!next) return std::nullopt;
  return format_uuid(*next);
}

Result<TopicMessage> append_topic_message(SqlConn c, std::string_view topic, sql::Bytes payload,
                                          std::optional<std::string> metadata, std::optional<std::string> notes,
                                          std::optional<std::int64_t> expires_at, std::int64_t now) {
  TopicMessage m{new_uuid(), std::string(topic), std::move(payload), std::move(metadata), std::move(notes),
                 now, expires_at};
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) { return append_in_tx(tx, std::move(m)); });
}

Result<TopicMessage> append_topic_message_once(SqlConn c, std::string_view topic, std::string_view idempotency_key,
                                               sql::Bytes payload, std::optional<std::string> metadata,
                                               std::optional<std::string> notes,
                                               std::optional<std::int64_t> expires_at, std::int64_t now) {
  TopicMessage m{new_uuid(), std::string(topic), std::move(payload), std::move(metadata), std::move(notes),
                 now, expires_at};
  return c.write_transaction(db::TxMode::Immediate,
                             [&](SqlConn tx) { return append_in_tx(tx, std::move(m), idempotency_key); });
}

Result<std::vector<TopicMessage>> read_topic_messages(SqlConn c, std::string_view topic,
                                                      std::string_view subscription_name, std::int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto sub, c.query(st::select_subscription_cursor(c.dialect(), topic, subscription_name, kLog)));
  const db::Row* r = first_row(sub);
  // An unknown subscription, or one not in log mode, reads as an empty page.
  if (!r) return std::vector<TopicMessage>{};
  // The cursor may be null, for a subscription that has confirmed nothing; it is passed on as an
  // empty optional.
  KESTAL_TRY_ASSIGN(auto cursor, r->opt_text(0));
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::select_topic_messages_page(c.dialect(), topic, cursor, limit)));
  return read_all<TopicMessage>(rows, read_topic_message);
}

Result<bool> ack_topic_cursor(SqlConn c, std::string_view topic, std::string_view subscription_name,
                              std::string_view cursor) {
  // A non-empty cursor must name a message held by this topic, so a mistyped id is refused with
  // false and cannot move the subscription. An empty cursor skips this check and goes straight to
  // the update.
  if (!cursor.empty()) {
    KESTAL_TRY_ASSIGN(const db::Rows found, c.query(st::select_message_id(c.dialect(), topic, cursor)));
    if (found.empty()) return false;
  }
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
    // Runs one count per subscription, so the cost of this call grows with the number of log
    // subscriptions.
    KESTAL_TRY_ASSIGN(auto counted, c.query(st::count_messages_after_cursor(c.dialect(), lag.topic, lag.cursor)));
    const db::Row* row = first_row(counted);
    if (!row) return std::unexpected(CoreError::storage("message count returned no row"));
    RowReader cr;
    lag.lag = cr(row->i64(0));
    const auto oldest = cr(row->opt_i64(1));
    if (cr.failed()) return std::unexpected(cr.error());
    // With no unread message the age stays empty. A message stamped later than `now` gives 0:
    // `now` 1000 and oldest 1200 would be -200 before the clamp.
    if (oldest) lag.oldest_unacked_age_ms = std::max<std::int64_t>(0, sat_sub(now, *oldest));
    out.push_back(std::move(lag));
  }
  return out;
}

}  // namespace kestal::storage::sql_common
