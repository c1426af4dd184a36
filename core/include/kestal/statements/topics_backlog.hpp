// The per-subscription backlog snapshot, joined in memory from the
// subscriptions and three grouped reads of jobs and dead letters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestal/model/topic_backlog.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/statements/jobs_rows.hpp"

namespace kestal::statements {

// Dead letters of one (topic, subscription_name).
struct SubscriptionDeadCount {
  std::optional<std::string> topic;
  std::string subscription_name;
  std::int64_t count = 0;
};

using SubscriptionBacklog = kestal::SubscriptionBacklog;

// One record per distinct (topic, subscription_name) of `subscriptions` (a
// later duplicate replaces an earlier one). Status 0 counts set pending,
// status 1 counts running, other statuses are ignored; counts, ages and dead
// letters of a pair without a subscription are dropped. The list comes in no
// particular order: callers match records by (topic, subscription_name).
std::vector<SubscriptionBacklog> assemble_topic_backlog_stats(std::vector<SubEntry> subscriptions,
                                                              std::vector<SubscriptionStatusCount> status_counts,
                                                              std::vector<SubscriptionBacklogAge> pending_ages,
                                                              std::vector<SubscriptionDeadCount> dead_counts,
                                                              std::int64_t now);

}  // namespace kestal::statements
