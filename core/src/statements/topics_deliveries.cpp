/*
 * Builds the statements that track each message's delivery to each subscription in
 * topic_deliveries. A row is inserted once, renewed when its lease runs out, and then acked or
 * released. The attempts column doubles as a lease token: renewal raises it, so an ack or release
 * that names an older attempt matches no row. These functions only render SQL, and the caller
 * learns the outcome from the result of running it.
 */
#include "kestal/statements/topics_deliveries.hpp"

#include <vector>

namespace kestal::statements {
namespace {

using namespace kestal::sql;

const Table kDeliveries{"topic_deliveries"};

Expr key_match(DeliveryKey k) {
  return and_(eq(kDeliveries["topic"], text(k.topic)),
              and_(eq(kDeliveries["subscription_name"], text(k.subscription_name)),
                   eq(kDeliveries["message_id"], text(k.message_id))));
}

// The delivery, unacked, and (when a lease is named) still under that lease.
Expr unacked_lease(DeliveryKey k, std::optional<std::int32_t> lease_attempt) {
  Expr p = and_(key_match(k), eq(kDeliveries["acked"], boolean(false)));
  // If a worker leased at attempt 2 and the lease was renewed to attempt 3, its late call with 2
  // matches nothing. Without a lease_attempt, any unacked row with the key matches.
  if (lease_attempt) p = and_(p, eq(kDeliveries["attempts"], int4(*lease_attempt)));
  return p;
}

Value id_list(std::span<const std::string> ids) { return text_list(std::vector<std::string>(ids.begin(), ids.end())); }

}  // namespace

Result<Statement> insert_delivery_if_absent(Dialect d, const DeliveryRow& row) {
  // An existing row is left as it is, including its acked flag and attempts, so a repeated insert
  // can't reset a delivery.
  return Insert("topic_deliveries",
                {"topic", "subscription_name", "message_id", "acked", "attempts", "lease_expires_at", "delivered_at"})
      .values({text(row.topic), text(row.subscription_name), text(row.message_id), boolean(row.acked),
               int4(row.attempts), int8(row.lease_expires_at), int8(row.delivered_at)})
      .on_conflict_do_nothing({"topic", "subscription_name", "message_id"})
      .render(d);
}

Result<Statement> renew_delivery_lease(Dialect d, DeliveryKey key, std::int64_t lease_expires_at,
                                       std::int64_t delivered_at, std::int64_t now) {
  // The lease must have run out: an expiry of 5000 can be renewed at 5000 but not at 4999. The
  // increment happens in the database, so no earlier read of attempts is needed and no renewal is
  // lost.
  return Update("topic_deliveries")
      .set("attempts", add(kDeliveries["attempts"], int4(1)))
      .set("lease_expires_at", int8(lease_expires_at))
      .set("delivered_at", int8(delivered_at))
      .where(and_(unacked_lease(key, std::nullopt), le(kDeliveries["lease_expires_at"], int8(now))))
      .render(d);
}

Statement select_delivery_attempts(Dialect d, DeliveryKey key) {
  // This uses the key alone, so it finds acked deliveries too.
  return Select("topic_deliveries", {kDeliveries["attempts"]}).where(key_match(key)).limit(1).render(d);
}

Result<Statement> ack_delivery(Dialect d, DeliveryKey key, std::optional<std::int32_t> lease_attempt) {
  return Update("topic_deliveries").set("acked", boolean(true)).where(unacked_lease(key, lease_attempt)).render(d);
}

Result<Statement> release_delivery_lease(Dialect d, DeliveryKey key, std::optional<std::int32_t> lease_attempt) {
  // An expiry of 0 lies in the past for any positive now, so the message can be leased again at
  // once. The attempts value stays, and the next renewal raises it.
  return Update("topic_deliveries")
      .set("lease_expires_at", int8(0))
      .where(unacked_lease(key, lease_attempt))
      .render(d);
}

Statement count_acked_deliveries(Dialect d, std::string_view topic, std::span<const std::string> message_ids) {
  // A message without an acked delivery yields no row, so the caller must read a missing id as
  // zero.
  return Select("topic_deliveries", {kDeliveries["message_id"], count_all()})
      .where(eq(kDeliveries["topic"], text(topic)))
      .where(in_list(kDeliveries["message_id"], id_list(message_ids)))
      .where(eq(kDeliveries["acked"], boolean(true)))
      .group_by({kDeliveries["message_id"]})
      .render(d);
}

Statement select_delivery_subscriptions(Dialect d) {
  return Select("topic_deliveries", kDeliveries.cols({"topic", "subscription_name"})).distinct().render(d);
}

Statement delete_deliveries_for_messages(Dialect d, std::span<const std::string> message_ids) {
  // No topic is tested, so matching rows go for every topic and subscription.
  return Delete("topic_deliveries").where(in_list(kDeliveries["message_id"], id_list(message_ids))).render(d);
}

}  // namespace kestal::statements
