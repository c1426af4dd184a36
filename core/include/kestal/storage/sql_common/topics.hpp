// Declared topics and subscriptions on either SQL backend.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/rules/topic.hpp"
#include "kestal/storage/topic_store.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

using DeclaredTopic = kestal::DeclaredTopic;

// Only log topics are declarable, with a retention that is absent or not
// negative (CoreError::Config, checked before the database is touched). A
// re-declaration keeps created_at and replaces the retention (absent clears it).
Result<void> declare_topic(SqlConn c, std::string_view name, TopicMode mode, std::optional<std::int64_t> retention_ms,
                           std::int64_t now);
Result<std::optional<DeclaredTopic>> get_topic(SqlConn c, std::string_view name);
// In no particular order.
Result<std::vector<DeclaredTopic>> list_declared_topics(SqlConn c);

// Writes the subscription with its own created_at, active and durable; the
// mode is stored as "log" when the entry's mode is exactly "log", else
// "fanout". An existing subscription keeps active, created_at and cursor.
Result<void> register_subscription(SqlConn c, const SubEntry& s);
// Every subscription, in no particular order, mode text as stored.
Result<std::vector<SubEntry>> list_subscriptions(SqlConn c);
// The topic's active subscriptions, oldest first, then by name.
Result<std::vector<SubEntry>> list_active_subscriptions(SqlConn c, std::string_view topic);
Result<bool> set_subscription_active(SqlConn c, std::string_view topic, std::string_view subscription_name,
                                     bool active);
Result<bool> unsubscribe(SqlConn c, std::string_view topic, std::string_view subscription_name);

// A subscription younger than this survives the sweep even when its owner is
// not among the live workers yet.
inline constexpr std::int64_t kEphemeralGraceMs = 60000;
// Deletes the ephemeral (not durable) owned subscriptions whose owner is not in `live_worker_ids` and
// that were created before now - kEphemeralGraceMs; returns how many.
Result<std::uint64_t> reap_ephemeral_subscriptions(SqlConn c, std::span<const std::string> live_worker_ids,
                                                   std::int64_t now);

}  // namespace kestal::storage::sql_common
