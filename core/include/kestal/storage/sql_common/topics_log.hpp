// The message log of "log" topics on either SQL backend: appending, reading
// after a subscription's cursor, moving the cursor, and the lag of cursor
// readers.
//
// Cursors are message ids compared as text. A version-7 UUID alone orders
// messages by creation only within one process, and a message becomes visible
// when its insert commits, not when its id was made; a reader that moved its
// cursor past the newest id it saw would skip a message whose id sorts lower
// but committed later. So appends to one topic hold the topic's write lock
// (SQLite's write lock; a per-topic advisory lock on PostgreSQL) and take an
// id above the topic's newest one: ids of a topic sort in commit order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/sql/value.hpp"
#include "kestal/statements/topics_messages.hpp"
#include "kestal/storage/topic_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

using TopicMessage = statements::TopicMessageRow;

// Stores one message with a new id and created_at = now, whether or not the
// topic is declared or subscribed (the publish path decides that). The id
// sorts above every id the topic holds, in one write transaction.
Result<TopicMessage> append_topic_message(SqlConn c, std::string_view topic, sql::Bytes payload,
                                          std::optional<std::string> metadata, std::optional<std::string> notes,
                                          std::optional<std::int64_t> expires_at, std::int64_t now);

// As append_topic_message, unless the topic holds a message appended under
// `idempotency_key`: that message is returned and nothing is written. The
// look-up and the insert share one transaction under the topic's append lock.
Result<TopicMessage> append_topic_message_once(SqlConn c, std::string_view topic, std::string_view idempotency_key,
                                               sql::Bytes payload, std::optional<std::string> metadata,
                                               std::optional<std::string> notes,
                                               std::optional<std::int64_t> expires_at, std::int64_t now);

// Up to `limit` messages after the log subscription's cursor, oldest first.
// A limit below 1, or no log subscription of that topic and name, gives an
// empty list. Reading does not move the cursor.
Result<std::vector<TopicMessage>> read_topic_messages(SqlConn c, std::string_view topic,
                                                      std::string_view subscription_name, std::int64_t limit);

// Moves the log subscription's cursor to `cursor` when it is unset or sorts
// lower; true when it moved. Only the empty text or the id of a message of the
// topic is a cursor: any other text would count unread messages as read (and
// let the trim delete them), so it moves nothing.
Result<bool> ack_topic_cursor(SqlConn c, std::string_view topic, std::string_view subscription_name,
                              std::string_view cursor);

// The id a new message of a topic whose newest id is `last` takes: `candidate`
// when it sorts above `last`, else the smallest version-7 id above `last`
// (its random bits counted up by one). Nothing when `last` is not a
// version-7 id written as text, or no id sorts above it.
std::optional<std::string> message_id_after(std::string_view last, std::string candidate);

using SubscriptionLag = kestal::SubscriptionLag;

// One record per log subscription, in the order they were read.
Result<std::vector<SubscriptionLag>> topic_log_stats(SqlConn c, std::int64_t now);

}  // namespace kestal::storage::sql_common
