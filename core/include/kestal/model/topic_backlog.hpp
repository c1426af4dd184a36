// The job backlog of one topic subscription, as every backend reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kestal {

struct SubscriptionBacklog {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t dead = 0;
  std::optional<std::int64_t> oldest_pending_age_ms;  // now - oldest pending created_at, at least 0

  bool operator==(const SubscriptionBacklog&) const = default;
};

}  // namespace kestal
