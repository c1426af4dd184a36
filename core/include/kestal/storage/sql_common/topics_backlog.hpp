// The backlog of every subscription (pending and running jobs, dead letters,
// age of the oldest pending job) on either SQL backend.
#pragma once

#include <cstdint>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/statements/topics_backlog.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Four reads on the one connection, joined per (topic, subscription_name);
// one record per subscription of either mode, in no particular order.
Result<std::vector<statements::SubscriptionBacklog>> topic_backlog_stats(SqlConn c, std::int64_t now);

}  // namespace kestal::storage::sql_common
