// Leasing log-topic messages to a subscription, one delivery row per message,
// and acknowledging or releasing them, on either SQL backend.
//
// Each lease of a message to a subscription adds one to its delivery's
// attempts; the resulting number is handed out with the message and names
// that lease. Acknowledging or releasing with it acts only while no later
// lease has taken the message over, so a consumer whose lease ran out cannot
// touch the lease of the consumer that has the message now.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/statements/topics_messages.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

struct LeasedMessage {
  statements::TopicMessageRow message;
  std::int32_t lease = 0;  // the delivery's attempts after this lease

  bool operator==(const LeasedMessage&) const = default;
};

// Leases up to `limit` messages of the topic to the log subscription, oldest
// id first, until now + visibility_ms (saturating; a negative window counts as
// 0): messages it has never been delivered, and unacked ones whose lease ended
// at or before now. A limit below 1, or no log subscription of that topic and
// name, gives an empty list. Each message is claimed by a guarded write, so
// leases racing on one subscription never hand out the same message for
// overlapping windows: the loser skips it. One write transaction; a failure
// leaves no delivery of the call behind.
Result<std::vector<LeasedMessage>> lease_topic_messages(SqlConn c, std::string_view topic,
                                                        std::string_view subscription_name, std::int64_t limit,
                                                        std::int64_t visibility_ms, std::int64_t now);

// Acknowledges an unacked delivery; it is never leased to the subscription
// again. With `lease`, only while the delivery still carries that lease.
// True when a delivery changed.
Result<bool> ack_message(SqlConn c, std::string_view topic, std::string_view subscription_name,
                         std::string_view message_id, std::optional<std::int32_t> lease);
// Ends the lease of an unacked delivery at once, so the next lease takes the
// message again (attempts kept). With `lease`, only while the delivery still
// carries that lease. True when a delivery changed.
Result<bool> nack_message(SqlConn c, std::string_view topic, std::string_view subscription_name,
                          std::string_view message_id, std::optional<std::int32_t> lease);

}  // namespace kestal::storage::sql_common
