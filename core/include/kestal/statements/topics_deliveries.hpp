// Statements over the per-subscription delivery state of leased log-topic
// messages (`topic_deliveries`), keyed by (topic, subscription_name, message_id).
//
// A lease is identified by the delivery's attempts value: every lease of a
// message to a subscription adds one, so the number a consumer was handed
// names its lease. Acknowledging or releasing with that number touches the
// delivery only while no later lease has taken the message over.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The key of one delivery.
struct DeliveryKey {
  std::string_view topic;
  std::string_view subscription_name;
  std::string_view message_id;
};

// One delivery row, in column order; every write supplies all seven values.
struct DeliveryRow {
  std::string topic;
  std::string subscription_name;
  std::string message_id;
  bool acked = false;
  std::int32_t attempts = 0;
  std::int64_t lease_expires_at = 0;
  std::int64_t delivered_at = 0;

  bool operator==(const DeliveryRow&) const = default;
};

// The first lease of a message: inserts the row unless one exists
// (ON CONFLICT DO NOTHING). One row affected means this lease created it; none
// means the message already has a delivery row for the subscription.
Result<sql::Statement> insert_delivery_if_absent(sql::Dialect d, const DeliveryRow& row);
// A later lease: adds one to attempts and sets the new lease end and delivery
// time, only while the delivery is unacked and its lease ended at or before
// `now`. The guard is evaluated by the UPDATE on the current row (PostgreSQL
// re-checks it after waiting for a concurrent lease's row lock), so of two
// leases racing for one message exactly one changes the row.
Result<sql::Statement> renew_delivery_lease(sql::Dialect d, DeliveryKey key, std::int64_t lease_expires_at,
                                            std::int64_t delivered_at, std::int64_t now);
// attempts of one delivery, LIMIT 1.
sql::Statement select_delivery_attempts(sql::Dialect d, DeliveryKey key);

// Sets acked on an unacked delivery; with `lease_attempt`, only while the
// delivery still carries that lease.
Result<sql::Statement> ack_delivery(sql::Dialect d, DeliveryKey key, std::optional<std::int32_t> lease_attempt);
// Ends the lease of an unacked delivery at once (lease_expires_at 0); with
// `lease_attempt`, only while the delivery still carries that lease.
Result<sql::Statement> release_delivery_lease(sql::Dialect d, DeliveryKey key,
                                              std::optional<std::int32_t> lease_attempt);

// (message_id, COUNT(*)) of acked deliveries of the listed messages of the
// topic; a message without any is absent.
sql::Statement count_acked_deliveries(sql::Dialect d, std::string_view topic, std::span<const std::string> message_ids);
// Every (topic, subscription_name) pair with delivery rows, once each.
sql::Statement select_delivery_subscriptions(sql::Dialect d);
// Deletes the delivery rows of the listed messages, of every subscription.
sql::Statement delete_deliveries_for_messages(sql::Dialect d, std::span<const std::string> message_ids);

}  // namespace kestal::statements
