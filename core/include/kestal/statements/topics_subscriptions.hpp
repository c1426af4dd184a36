// Statements over topic subscriptions (`topic_subscriptions`), keyed by
// (topic, subscription_name).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The 13 columns of a subscription row, in table order (the fields of SubEntry).
inline constexpr std::string_view kSubscriptionColumns[] = {
    "topic",      "subscription_name", "task_name",   "queue",      "active", "durable", "owner_worker_id",
    "created_at", "priority",          "max_retries", "timeout_ms", "mode",   "cursor"};

// Inserts the subscription (every column but cursor, which starts NULL) or, on
// an existing key, sets task_name, queue, durable, owner_worker_id, priority,
// max_retries, timeout_ms and mode to the new values, an absent optional as
// NULL. active, created_at and cursor keep their stored values, so
// re-registering neither resumes a paused subscription nor rewinds its cursor.
// `s.mode` is bound as given.
Result<sql::Statement> upsert_subscription(sql::Dialect d, const SubEntry& s);

// Every subscription (13 columns), in no particular order.
sql::Statement select_subscriptions(sql::Dialect d);
// The topic's subscriptions with that active flag, oldest first, then by name.
sql::Statement select_active_subscriptions(sql::Dialect d, std::string_view topic, bool active);
// subscription_name of the subscription when it has that mode, LIMIT 1.
sql::Statement select_subscription_name(sql::Dialect d, std::string_view topic, std::string_view subscription_name,
                                        std::string_view mode);
// cursor (possibly NULL) of the subscription when it has that mode, LIMIT 1.
sql::Statement select_subscription_cursor(sql::Dialect d, std::string_view topic, std::string_view subscription_name,
                                          std::string_view mode);
// (topic, subscription_name) of every subscription of that mode.
sql::Statement select_subscriptions_by_mode(sql::Dialect d, std::string_view mode);
// (topic, subscription_name, cursor) of every subscription of that mode.
sql::Statement select_subscription_cursors_by_mode(sql::Dialect d, std::string_view mode);
// (topic, cursor) of every subscription of that mode.
sql::Statement select_topic_cursors_by_mode(sql::Dialect d, std::string_view mode);

// Moves the cursor forward only: the row changes when it has that mode and its
// cursor is NULL or sorts before `cursor` as text. The guard is part of the
// UPDATE, so of two racing advances the larger value stays.
Result<sql::Statement> advance_subscription_cursor(sql::Dialect d, std::string_view cursor, std::string_view topic,
                                                   std::string_view subscription_name, std::string_view mode);
Result<sql::Statement> update_subscription_active(sql::Dialect d, bool active, std::string_view topic,
                                                  std::string_view subscription_name);
sql::Statement delete_subscription(sql::Dialect d, std::string_view topic, std::string_view subscription_name);
// Deletes the ephemeral (not durable) subscriptions that have an owner outside
// `live_worker_ids` and were created strictly before `cutoff`. Durable and
// unowned rows are never deleted; an empty list makes every owner count as gone.
sql::Statement delete_orphaned_subscriptions(sql::Dialect d, std::span<const std::string> live_worker_ids,
                                             std::int64_t cutoff);

}  // namespace kestal::statements
