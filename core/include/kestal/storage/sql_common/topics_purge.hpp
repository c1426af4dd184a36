// Trimming the message log of "log" topics on either SQL backend.
#pragma once

#include <cstdint>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The budget maintenance gives one purge pass.
inline constexpr std::int64_t kTopicPurgeBudget = 10000;

// Deletes at most `limit` messages, with their delivery rows: expired ones
// (expires_at <= now); those at or below the smallest cursor of their topic's
// log subscriptions (a topic with a subscription that has no cursor yet has no
// floor); and, on a topic where every log subscription has leased at least
// once, those acknowledged by every subscription that has delivery rows there.
// Returns the number of messages deleted; a limit below 1 touches nothing.
// Ids are collected first and deleted by id, without a transaction.
Result<std::uint64_t> purge_topic_messages(SqlConn c, std::int64_t now, std::int64_t limit);

}  // namespace kestal::storage::sql_common
