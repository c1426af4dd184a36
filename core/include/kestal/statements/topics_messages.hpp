// Statements over the message log of "log" topics (`topic_messages`).
//
// Message ids are version-7 UUIDs, so ordering and comparing ids as text
// follows the order of creation (to the millisecond across processes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// A stored message, in column order (the insert list and the select list of
// the message reads).
struct TopicMessageRow {
  std::string id;
  std::string topic;
  sql::Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const TopicMessageRow&) const = default;
};

// The values of one appended message. An absent optional is not a bound NULL:
// PostgreSQL writes DEFAULT, SQLite leaves the column out.
using NewTopicMessage = TopicMessageRow;

Result<sql::Statement> insert_topic_message(sql::Dialect d, const NewTopicMessage& m);
// The same, with the publish's idempotency key kept on the message (unique
// within the topic).
Result<sql::Statement> insert_topic_message(sql::Dialect d, const NewTopicMessage& m,
                                            std::string_view idempotency_key);
// The message of the topic appended under `idempotency_key` (at most one row,
// the message columns).
sql::Statement select_message_by_idempotency_key(sql::Dialect d, std::string_view topic,
                                                 std::string_view idempotency_key);

// The topic's messages that `subscription_name` may lease at `now`, oldest id
// first: those it has no delivery row for, and those whose delivery is not
// acked and whose lease ended at or before now. The subscription test sits in
// the join condition, so other subscriptions' deliveries never hide a message.
// Takes no row locks: the lease itself claims each message with a guarded write.
sql::Statement select_leasable_messages(sql::Dialect d, std::string_view subscription_name, std::string_view topic,
                                        std::int64_t now, std::int64_t limit);

// Ids of the topic's oldest messages.
sql::Statement select_message_ids_for_topic(sql::Dialect d, std::string_view topic, std::int64_t limit);
// Ids of the topic's messages at or below `upper_id` (no order).
sql::Statement select_message_ids_up_to(sql::Dialect d, std::string_view topic, std::string_view upper_id,
                                        std::int64_t limit);
// Ids of messages of any topic whose expires_at is set and at or before `now`.
sql::Statement select_expired_message_ids(sql::Dialect d, std::int64_t now, std::int64_t limit);
sql::Statement delete_topic_messages_by_ids(sql::Dialect d, std::span<const std::string> ids);

// A page of the topic's messages after `cursor` (exclusive; from the oldest
// when absent), oldest first.
sql::Statement select_topic_messages_page(sql::Dialect d, std::string_view topic,
                                          const std::optional<std::string>& cursor, std::int64_t limit);
// One row (COUNT(*), min(created_at)) over the topic's messages after `cursor`.
sql::Statement count_messages_after_cursor(sql::Dialect d, std::string_view topic,
                                           const std::optional<std::string>& cursor);

// The id of the topic's newest message (at most one row).
sql::Statement select_last_message_id(sql::Dialect d, std::string_view topic);
// The id itself when the topic holds a message of that id (at most one row).
sql::Statement select_message_id(sql::Dialect d, std::string_view topic, std::string_view id);
// PostgreSQL only: the topic's append lock, held until the transaction ends,
// so that appends to one topic commit one after another.
sql::Statement lock_topic_for_append(std::string_view topic);

}  // namespace kestal::statements
