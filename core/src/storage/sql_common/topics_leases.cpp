/*
 * Hands out messages of a log topic to a subscription for a limited time and settles them
 * afterwards. A lease call checks the subscription, computes when the lease ends, then selects
 * candidates and claims them one by one inside a single write transaction. Each claimed message
 * carries a lease number, which a consumer can give back when it acknowledges or releases the
 * message. Settling is one update on the delivery row, and its result says whether a row changed.
 */
#include "kestal/storage/sql_common/topics_leases.hpp"

#include <algorithm>

#include "kestal/common/saturating.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/statements/topics_deliveries.hpp"
#include "kestal/statements/topics_subscriptions.hpp"
#include "kestal/storage/sql_common/topics_rows.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Claims one selected message for this lease: a first delivery row, or the
// renewal of a row whose lease has ended. The lease number it took, or nothing
// when a concurrent lease holds the message.
Result<std::optional<std::int32_t>> claim_message(SqlConn tx, const st::DeliveryRow& first, std::int64_t now) {
  // The insert comes first and its row count decides the path: one row means this is the message's
  // first lease, zero means a delivery row already exists and has to be renewed instead.
  KESTAL_TRY_ASSIGN(auto inserted, tx.execute(st::insert_delivery_if_absent(tx.dialect(), first)));
  if (inserted > 0) return std::optional<std::int32_t>(first.attempts);
  const st::DeliveryKey key{first.topic, first.subscription_name, first.message_id};
  KESTAL_TRY_ASSIGN(auto renewed,
                    tx.execute(st::renew_delivery_lease(tx.dialect(), key, first.lease_expires_at, now, now)));
  if (renewed == 0) return std::optional<std::int32_t>{};
  // The renewal reports only a row count, so the new lease number is read back from the row. This
  // must follow the renewal within the same transaction, or the number could belong to another
  // lease.
  KESTAL_TRY_ASSIGN(auto rows, tx.query(st::select_delivery_attempts(tx.dialect(), key)));
  const db::Row* r = first_row(rows);
  if (!r) return std::unexpected(CoreError::storage("renewed delivery row not found"));
  KESTAL_TRY_ASSIGN(auto attempts, r->i32(0));
  return std::optional<std::int32_t>(attempts);
}

Result<std::vector<LeasedMessage>> lease_in_tx(SqlConn tx, std::string_view topic, std::string_view subscription_name,
                                               std::int64_t limit, std::int64_t lease_end, std::int64_t now) {
  KESTAL_TRY_ASSIGN(auto rows,
                    tx.query(st::select_leasable_messages(tx.dialect(), subscription_name, topic, now, limit)));
  // The rows are fully decoded before any claim is made, so a malformed message fails the call
  // before this batch has written delivery rows.
  KESTAL_TRY_ASSIGN(auto messages, read_all<st::TopicMessageRow>(rows, read_topic_message));
  std::vector<LeasedMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    // The 1 is the attempt count of a first delivery, and it becomes the lease number when the
    // insert succeeds. On a renewal that number is ignored in favour of the stored one.
    const st::DeliveryRow first{std::string(topic), std::string(subscription_name), m.id, false, 1, lease_end, now};
    KESTAL_TRY_ASSIGN(auto lease, claim_message(tx, first, now));
    // A message that could not be claimed is passed over, so the result may hold fewer messages
    // than were selected.
    if (lease) out.push_back(LeasedMessage{std::move(m), *lease});
  }
  return out;
}

}  // namespace

Result<std::vector<LeasedMessage>> lease_topic_messages(SqlConn c, std::string_view topic,
                                                        std::string_view subscription_name, std::int64_t limit,
                                                        std::int64_t visibility_ms, std::int64_t now) {
  // A limit of zero or less yields an empty batch without touching the database.
  if (limit < 1) return std::vector<LeasedMessage>{};
  // Looks for the subscription in log mode only. A missing one, or one in another mode, gives an
  // empty batch and not an error, and no write transaction is started for it.
  KESTAL_TRY_ASSIGN(auto sub, c.query(
      st::select_subscription_name(c.dialect(), topic, subscription_name, topic_mode_text(TopicMode::Log))));
  if (sub.empty()) return std::vector<LeasedMessage>{};
  // A negative duration counts as zero: with `now` at 1000, a visibility of -50 gives a lease end
  // of 1000 and 200 gives 1200. The addition saturates, so a huge duration stays at the far end
  // and does not wrap into the past.
  const std::int64_t lease_end = sat_add(now, std::max<std::int64_t>(visibility_ms, 0));
  // SQLite takes the write lock up front, so a concurrent lease waits instead
  // of failing to upgrade a read it made before this one committed.
  return c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    return lease_in_tx(tx, topic, subscription_name, limit, lease_end, now);
  });
}

// The optional lease number is handed to the statement as given. A result of false means no
// delivery row changed.
Result<bool> ack_message(SqlConn c, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id, std::optional<std::int32_t> lease) {
  return any_changed(c.execute(st::ack_delivery(c.dialect(), {topic, subscription_name, message_id}, lease)));
}

Result<bool> nack_message(SqlConn c, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id, std::optional<std::int32_t> lease) {
  return any_changed(c.execute(st::release_delivery_lease(c.dialect(), {topic, subscription_name, message_id}, lease)));
}

}  // namespace kestal::storage::sql_common
