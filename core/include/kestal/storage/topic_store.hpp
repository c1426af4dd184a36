// Publish and subscribe: declared topics, subscriptions, the message log of
// "log" topics read by cursor or leased per message, lag and backlog figures,
// and the trimming of the log. One family of the Storage seam (storage.hpp);
// the sweep of ephemeral subscriptions is in reaper_store.hpp.
//
// Message ids sort in commit order within a topic, so a cursor reader that
// moved past an id never misses a message that commits later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/model/topic_backlog.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/rules/topic.hpp"

namespace kestal {

struct DeclaredTopic {
  std::string name;
  TopicMode mode = TopicMode::Log;
  std::optional<std::int64_t> retention_ms;
  std::int64_t created_at = 0;

  bool operator==(const DeclaredTopic&) const = default;
};

struct TopicMessage {
  std::string id;
  std::string topic;
  Bytes payload;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const TopicMessage&) const = default;
};

// A message leased to a subscription, with the number of its lease (the
// delivery's attempts after it), which ack_message and nack_message may name.
struct LeasedMessage {
  TopicMessage message;
  std::int32_t lease = 0;

  bool operator==(const LeasedMessage&) const = default;
};

// How far one log subscription's cursor lags behind its topic.
struct SubscriptionLag {
  std::string topic;
  std::string subscription_name;
  std::optional<std::string> cursor;
  std::int64_t lag = 0;                               // messages after the cursor
  std::optional<std::int64_t> oldest_unacked_age_ms;  // now - oldest such message, at least 0

  bool operator==(const SubscriptionLag&) const = default;
};


class TopicStore {
 public:
  virtual ~TopicStore() = default;

  // Only log topics, with an absent or non-negative retention
  // (CoreError::Config before storage is touched). A re-declaration keeps
  // created_at and replaces the retention.
  virtual Result<void> declare_topic(std::string_view name, TopicMode mode,
                                     std::optional<std::int64_t> retention_ms) = 0;
  virtual Result<std::optional<DeclaredTopic>> get_topic(std::string_view name) = 0;
  virtual Result<std::vector<DeclaredTopic>> list_declared_topics() = 0;

  // Writes the subscription (its cursor is not written); an existing one keeps
  // active, created_at and cursor.
  virtual Result<void> register_subscription(const SubEntry& subscription) = 0;
  virtual Result<std::vector<SubEntry>> list_subscriptions() = 0;
  // Oldest first, then by name.
  virtual Result<std::vector<SubEntry>> list_active_subscriptions(std::string_view topic) = 0;
  virtual Result<bool> set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                               bool active) = 0;
  virtual Result<bool> unsubscribe(std::string_view topic, std::string_view subscription_name) = 0;

  // Stores one message (created_at = now) with an id above every id of the
  // topic, whether or not the topic is declared or subscribed.
  virtual Result<TopicMessage> append_topic_message(std::string_view topic, const Bytes& payload,
                                                    const std::optional<std::string>& metadata,
                                                    const std::optional<std::string>& notes,
                                                    std::optional<std::int64_t> expires_at) = 0;
  // The same, unless the topic already holds a message appended under
  // `idempotency_key`: that message is returned and nothing is stored, so a
  // retried publish never appends twice.
  virtual Result<TopicMessage> append_topic_message_once(std::string_view topic, std::string_view idempotency_key,
                                                         const Bytes& payload,
                                                         const std::optional<std::string>& metadata,
                                                         const std::optional<std::string>& notes,
                                                         std::optional<std::int64_t> expires_at) = 0;
  // Up to `limit` messages after the log subscription's cursor, oldest first;
  // an unknown or fanout subscription, or a limit below 1, reads nothing.
  virtual Result<std::vector<TopicMessage>> read_topic_messages(std::string_view topic,
                                                                std::string_view subscription_name,
                                                                std::int64_t limit) = 0;
  // Moves the cursor forward to `cursor`, which must be empty or the id of a
  // message of the topic; true when it moved.
  virtual Result<bool> ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                        std::string_view cursor) = 0;

  // Leases up to `limit` messages, oldest first, until now + visibility_ms:
  // never-delivered ones and unacked ones whose lease ended at or before now.
  // Concurrent leases never hand out one message for overlapping windows.
  virtual Result<std::vector<LeasedMessage>> lease_topic_messages(std::string_view topic,
                                                                  std::string_view subscription_name,
                                                                  std::int64_t limit, std::int64_t visibility_ms,
                                                                  std::int64_t now) = 0;
  // Acknowledge (never leased to the subscription again) or release (leasable
  // at once, attempts kept) an unacked delivery. With `lease`, only while the
  // delivery still carries that lease. True when a delivery changed.
  virtual Result<bool> ack_message(std::string_view topic, std::string_view subscription_name,
                                   std::string_view message_id, std::optional<std::int32_t> lease) = 0;
  virtual Result<bool> nack_message(std::string_view topic, std::string_view subscription_name,
                                    std::string_view message_id, std::optional<std::int32_t> lease) = 0;

  // One record per subscription (any mode), in no particular order.
  virtual Result<std::vector<SubscriptionBacklog>> topic_backlog_stats() = 0;
  // One record per log subscription.
  virtual Result<std::vector<SubscriptionLag>> topic_log_stats() = 0;

  // Deletes at most `limit` messages with their deliveries: expired ones, those
  // every cursor reader of the topic has passed, and those every leasing
  // subscriber acknowledged. Returns how many messages it deleted.
  virtual Result<std::uint64_t> purge_topic_messages(std::int64_t now, std::int64_t limit) = 0;
};

}  // namespace kestal
