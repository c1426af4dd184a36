// Stored records of topics, subscriptions and periodic (cron) schedules, with
// their JSON documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal {

// A declared topic; its name is the key it is stored under, not a field.
struct TopicEntry {
  std::string mode;  // "fanout" or "log"
  std::optional<std::int64_t> retention_ms;
  std::int64_t created_at = 0;

  void serialize(std::string& out) const;
  static json::Expected<TopicEntry> deserialize(std::string_view text);
  bool operator==(const TopicEntry&) const = default;
};

// One subscription of a task to a topic.
struct SubEntry {
  std::string topic;
  std::string subscription_name;
  std::string task_name;
  std::string queue;
  bool active = false;
  bool durable = false;
  std::optional<std::string> owner_worker_id;
  std::int64_t created_at = 0;
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::string mode = "fanout";  // a document without "mode" is a fanout subscription
  std::optional<std::string> cursor;

  void serialize(std::string& out) const;
  std::string to_json() const;
  static json::Expected<SubEntry> deserialize(std::string_view text);
  bool operator==(const SubEntry&) const = default;
};

// One periodic schedule.
struct PeriodicEntry {
  std::string name;
  std::string task_name;
  std::string cron_expr;
  std::optional<Bytes> args;
  std::optional<Bytes> kwargs;
  std::string queue;
  bool enabled = false;
  std::optional<std::int64_t> last_run;
  std::int64_t next_run = 0;
  std::optional<std::string> timezone;  // IANA name; absent = UTC

  void serialize(std::string& out) const;
  static json::Expected<PeriodicEntry> deserialize(std::string_view text);
  bool operator==(const PeriodicEntry&) const = default;
};

}  // namespace kestal
