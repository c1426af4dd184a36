/*
 * Builds the statements that append, read and delete messages in topic_messages. The message id is
 * also the position within a topic: pages, cursors and upper bounds compare it as text. Consumers
 * can read in two ways, either by leasing single messages through a join with topic_deliveries or
 * by reading everything after a cursor. Both read paths return the same columns in ascending id
 * order. Appends to one topic can be put in sequence with the advisory lock built at the end.
 */
#include "kestal/statements/topics_messages.hpp"

#include <vector>

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kMessages{"topic_messages"};
const Table kDeliveries{"topic_deliveries"};

// The idempotency key is left out, so reads that use this list can't return it.
std::vector<Expr> message_columns() {
  return kMessages.cols({"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at"});
}

// The run-time frame of the page and count reads: topic first, then the
// cursor bound when there is one.
Select after_cursor(std::vector<Expr> columns, std::string_view topic, const std::optional<std::string>& cursor) {
  Select s("topic_messages", std::move(columns));
  s.where(eq(kMessages["topic"], text(topic)));
  // The bound is strict, so the message the cursor names is not read again: with ids a, b and c, a
  // cursor of b gives only c. No cursor means the topic is read from its start. As text, "10"
  // sorts before "9", so ids must be built to sort as text.
  if (cursor) s.where(gt(kMessages["id"], text(*cursor)));
  return s;
}

}  // namespace

Result<Statement> insert_topic_message(Dialect d, const NewTopicMessage& m) {
  return Insert("topic_messages", {"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at"})
      .values({text(m.id), text(m.topic), bytes(m.payload), opt_text(m.metadata), opt_text(m.notes),
               int8(m.created_at), opt_int8(m.expires_at)})
      .render(d);
}

Result<Statement> insert_topic_message(Dialect d, const NewTopicMessage& m, std::string_view idempotency_key) {
  // There is no conflict clause, so a row that breaks a unique constraint makes the statement fail
  // when run instead of being skipped. select_message_by_idempotency_key can find the message
  // stored earlier under that key.
  return Insert("topic_messages",
                {"id", "topic", "payload", "metadata", "notes", "created_at", "expires_at", "idempotency_key"})
      .values({text(m.id), text(m.topic), bytes(m.payload), opt_text(m.metadata), opt_text(m.notes),
               int8(m.created_at), opt_int8(m.expires_at), text(idempotency_key)})
      .render(d);
}

Statement select_message_by_idempotency_key(Dialect d, std::string_view topic, std::string_view idempotency_key) {
  return Select("topic_messages", message_columns())
      .where(eq(kMessages["topic"], text(topic)))
      .where(eq(kMessages["idempotency_key"], text(idempotency_key)))
      .limit(1)
      .render(d);
}

Statement select_leasable_messages(Dialect d, std::string_view subscription_name, std::string_view topic,
                                   std::int64_t now, std::int64_t limit) {
  // The subscription test sits in the join, not in WHERE. There it would drop messages that have
  // no delivery row, whose joined columns are all null. A message qualifies if it has no delivery
  // for this subscription, or an unacked one whose lease has run out: an expiry of 5000 qualifies
  // at now 5000, not at 4999. This only finds candidates; the lease itself is taken through the
  // delivery statements.
  return Select("topic_messages", message_columns())
      .left_join("topic_deliveries", all_of({eq(kDeliveries["topic"], kMessages["topic"]),
                                             eq(kDeliveries["subscription_name"], text(subscription_name)),
                                             eq(kDeliveries["message_id"], kMessages["id"])}))
      .where(eq(kMessages["topic"], text(topic)))
      .where(or_(is_null(kDeliveries["message_id"]),
                 and_(eq(kDeliveries["acked"], boolean(false)), le(kDeliveries["lease_expires_at"], int8(now)))))
      .order_by({asc(kMessages["id"])})
      .limit(limit)
      .render(d);
}

Statement select_message_ids_for_topic(Dialect d, std::string_view topic, std::int64_t limit) {
  return Select("topic_messages", {kMessages["id"]})
      .where(eq(kMessages["topic"], text(topic)))
      .order_by({asc(kMessages["id"])})
      .limit(limit)
      .render(d);
}

Statement select_message_ids_up_to(Dialect d, std::string_view topic, std::string_view upper_id, std::int64_t limit) {
  // The upper id is included. Without an ORDER BY, a limited batch may be any part of the matches,
  // so a caller can work through them all by deleting each batch and asking again.
  return Select("topic_messages", {kMessages["id"]})
      .where(eq(kMessages["topic"], text(topic)))
      .where(le(kMessages["id"], text(upper_id)))
      .limit(limit)
      .render(d);
}

Statement select_expired_message_ids(Dialect d, std::int64_t now, std::int64_t limit) {
  // A null expires_at means that the message never expires. A message whose expiry equals now
  // already counts as expired.
  return Select("topic_messages", {kMessages["id"]})
      .where(is_not_null(kMessages["expires_at"]))
      .where(le(kMessages["expires_at"], int8(now)))
      .limit(limit)
      .render(d);
}

Statement delete_topic_messages_by_ids(Dialect d, std::span<const std::string> ids) {
  // Only topic_messages is named here; delivery rows have their own statement,
  // delete_deliveries_for_messages.
  return Delete("topic_messages")
      .where(in_list(kMessages["id"], text_list(std::vector<std::string>(ids.begin(), ids.end()))))
      .render(d);
}

Statement select_topic_messages_page(Dialect d, std::string_view topic, const std::optional<std::string>& cursor,
                                     std::int64_t limit) {
  return after_cursor(message_columns(), topic, cursor).order_by({asc(kMessages["id"])}).limit(limit).render(d);
}

Statement count_messages_after_cursor(Dialect d, std::string_view topic, const std::optional<std::string>& cursor) {
  // An aggregate without GROUP BY gives one row even when nothing matches: a count of 0 and a null
  // minimum. The limit therefore cuts nothing off.
  return after_cursor({count_all(), min_of(kMessages["created_at"])}, topic, cursor).limit(1).render(d);
}

Statement select_last_message_id(Dialect d, std::string_view topic) {
  // A topic without messages gives no row, which differs from a row with an empty id.
  return Select("topic_messages", {kMessages["id"]})
      .where(eq(kMessages["topic"], text(topic)))
      .order_by({desc(kMessages["id"])})
      .limit(1)
      .render(d);
}

Statement select_message_id(Dialect d, std::string_view topic, std::string_view id) {
  return Select("topic_messages", {kMessages["id"]})
      .where(eq(kMessages["topic"], text(topic)))
      .where(eq(kMessages["id"], text(id)))
      .limit(1)
      .render(d);
}

// PostgreSQL holds this lock until the transaction ends, so it must run in the same transaction as
// the insert and before it. Otherwise ids could become visible out of order and a cursor could
// pass over a message committed late. Two topics that hash to the same key merely wait for each
// other.
Statement lock_topic_for_append(std::string_view topic) {
  // The server hashes the text, so every process derives the same key.
  return Statement{"SELECT pg_advisory_xact_lock(hashtextextended($1, 0))",
                   {text(std::string("kestal:topic-append:") + std::string(topic))}, true};
}

}  // namespace kestal::statements
