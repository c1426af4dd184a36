// SqlStorage: topics, subscriptions, the message log and its trimming.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/topics.hpp"
#include "kestal/storage/sql_common/topics_backlog.hpp"
#include "kestal/storage/sql_common/topics_leases.hpp"
#include "kestal/storage/sql_common/topics_log.hpp"
#include "kestal/storage/sql_common/topics_purge.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

namespace {

// Takes the row by value so that its members can be moved out; the caller's row is spent if it was
// moved in. The values are matched by position, not by name, so their order here has to follow the
// order TopicMessage expects.
TopicMessage topic_message(statements::TopicMessageRow r) {
  return TopicMessage{std::move(r.id),    std::move(r.topic), std::move(r.payload), std::move(r.metadata),
                      std::move(r.notes), r.created_at,       r.expires_at};
}

// Converts a whole result, keeping the order of the rows, so the order chosen by the query is the
// one the caller sees. No rows give an empty vector.
std::vector<TopicMessage> topic_messages(std::vector<statements::TopicMessageRow> rows) {
  std::vector<TopicMessage> out;
  out.reserve(rows.size());
  // The loop variable is a non-const reference on purpose: with const, std::move would still
  // compile but would copy each payload instead of moving it.
  for (auto& r : rows) out.push_back(topic_message(std::move(r)));
  return out;
}

}  // namespace

Result<void> SqlStorage::declare_topic(std::string_view name, TopicMode mode,
                                       std::optional<std::int64_t> retention_ms) {
  // The declaration is refused before a connection is taken.
  KESTAL_TRY(validate_topic_declaration(mode, retention_ms));
  // The clock is read inside the callback, so the time belongs to the moment the statement is
  // about to run, after any wait for a connection. The validation above needs no time and no
  // connection.
  return with_conn([&](SqlConn c) { return sql_common::declare_topic(c, name, mode, retention_ms, now_ms()); });
}

Result<std::optional<DeclaredTopic>> SqlStorage::get_topic(std::string_view name) {
  return with_conn([&](SqlConn c) { return sql_common::get_topic(c, name); });
}

Result<std::vector<DeclaredTopic>> SqlStorage::list_declared_topics() {
  return with_conn([&](SqlConn c) { return sql_common::list_declared_topics(c); });
}

Result<void> SqlStorage::register_subscription(const SubEntry& subscription) {
  return with_conn([&](SqlConn c) { return sql_common::register_subscription(c, subscription); });
}

Result<std::vector<SubEntry>> SqlStorage::list_subscriptions() {
  return with_conn([&](SqlConn c) { return sql_common::list_subscriptions(c); });
}

Result<std::vector<SubEntry>> SqlStorage::list_active_subscriptions(std::string_view topic) {
  return with_conn([&](SqlConn c) { return sql_common::list_active_subscriptions(c, topic); });
}

Result<bool> SqlStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                 bool active) {
  return with_conn([&](SqlConn c) { return sql_common::set_subscription_active(c, topic, subscription_name, active); });
}

Result<bool> SqlStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) {
  return with_conn([&](SqlConn c) { return sql_common::unsubscribe(c, topic, subscription_name); });
}

// Appends one message and returns it as built from the row that sql_common hands back, not from
// the arguments, so the caller sees the id and created_at that go with the row.
Result<TopicMessage> SqlStorage::append_topic_message(std::string_view topic, const Bytes& payload,
                                                      const std::optional<std::string>& metadata,
                                                      const std::optional<std::string>& notes,
                                                      std::optional<std::int64_t> expires_at) {
  // An error from the connection or from the append returns here, before any conversion. The time
  // is read inside the callback, so a wait for a connection does not make it stale.
  KESTAL_TRY_ASSIGN(auto row, with_conn([&](SqlConn c) {
                      return sql_common::append_topic_message(c, topic, payload, metadata, notes, expires_at,
                                                              now_ms());
                    }));
  return topic_message(std::move(row));
}

// Works like append_topic_message, with idempotency_key passed down as well. The result is a plain
// TopicMessage with no flag beside it, so a caller cannot tell from the return type whether this
// call added the message.
Result<TopicMessage> SqlStorage::append_topic_message_once(std::string_view topic, std::string_view idempotency_key,
                                                           const Bytes& payload,
                                                           const std::optional<std::string>& metadata,
                                                           const std::optional<std::string>& notes,
                                                           std::optional<std::int64_t> expires_at) {
  KESTAL_TRY_ASSIGN(auto row, with_conn([&](SqlConn c) {
                      return sql_common::append_topic_message_once(c, topic, idempotency_key, payload, metadata,
                                                                   notes, expires_at, now_ms());
                    }));
  return topic_message(std::move(row));
}

Result<std::vector<TopicMessage>> SqlStorage::read_topic_messages(std::string_view topic,
                                                                  std::string_view subscription_name,
                                                                  std::int64_t limit) {
  // A limit of 0 or below, such as -5, is a successful empty read. It returns before a connection
  // is taken, so no error about the topic, the subscription or the database can come from such a
  // call.
  if (limit < 1) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto rows, with_conn([&](SqlConn c) {
                      return sql_common::read_topic_messages(c, topic, subscription_name, limit);
                    }));
  // The rows are converted after with_conn has returned, so the callback does only the database
  // work.
  return topic_messages(std::move(rows));
}

Result<bool> SqlStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                          std::string_view cursor) {
  return with_conn([&](SqlConn c) { return sql_common::ack_topic_cursor(c, topic, subscription_name, cursor); });
}

// Leases up to limit messages for one subscription. Unlike the appends, which read the clock
// themselves, this takes now from the caller, so now and visibility_ms must be in the same unit,
// and a test can pass any time it likes.
Result<std::vector<LeasedMessage>> SqlStorage::lease_topic_messages(std::string_view topic,
                                                                    std::string_view subscription_name,
                                                                    std::int64_t limit, std::int64_t visibility_ms,
                                                                    std::int64_t now) {
  // Asking for fewer than one message succeeds with an empty vector and leases nothing, since the
  // return comes before the callback that would do it.
  if (limit < 1) return std::vector<LeasedMessage>{};
  KESTAL_TRY_ASSIGN(auto leased, with_conn([&](SqlConn c) {
                      return sql_common::lease_topic_messages(c, topic, subscription_name, limit, visibility_ms, now);
                    }));
  std::vector<LeasedMessage> out;
  out.reserve(leased.size());
  // Each message is moved out of its row while its lease is carried beside it in the same element.
  // The pairing matters because ack_message and nack_message take a message id together with a
  // lease.
  for (auto& l : leased) out.push_back(LeasedMessage{topic_message(std::move(l.message)), l.lease});
  return out;
}

// The lease is optional and is passed down as given, an empty one included; nothing here fills it
// in or checks it. The same holds for nack_message.
Result<bool> SqlStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                     std::string_view message_id, std::optional<std::int32_t> lease) {
  return with_conn(
      [&](SqlConn c) { return sql_common::ack_message(c, topic, subscription_name, message_id, lease); });
}

Result<bool> SqlStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                      std::string_view message_id, std::optional<std::int32_t> lease) {
  return with_conn(
      [&](SqlConn c) { return sql_common::nack_message(c, topic, subscription_name, message_id, lease); });
}

Result<std::vector<SubscriptionBacklog>> SqlStorage::topic_backlog_stats() {
  // The backlog is measured against the time at which the callback runs, so two calls can differ
  // even when no row has changed. topic_log_stats reads the clock in the same way.
  return with_conn([&](SqlConn c) { return sql_common::topic_backlog_stats(c, now_ms()); });
}

Result<std::vector<SubscriptionLag>> SqlStorage::topic_log_stats() {
  return with_conn([&](SqlConn c) { return sql_common::topic_log_stats(c, now_ms()); });
}

// Purges against the caller's now rather than the clock, with limit passed down as the bound for
// this call.
Result<std::uint64_t> SqlStorage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
  // A limit below 1 purges nothing and reports 0 as a success. A caller that repeats the purge
  // until it returns 0 would therefore stop at once with such a limit, whatever is left to purge.
  if (limit < 1) return std::uint64_t{0};
  return with_conn([&](SqlConn c) { return sql_common::purge_topic_messages(c, now, limit); });
}

}  // namespace kestal::storage
