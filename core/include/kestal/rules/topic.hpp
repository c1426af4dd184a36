// Topic delivery modes, the checks of a topic declaration and the
// subscription rows that listings return.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/topic_documents.hpp"

namespace kestal {

enum class TopicMode : std::uint8_t { Fanout = 0, Log = 1 };

// Display names used in messages: "Fanout", "Log".
std::string_view topic_mode_name(TopicMode mode);
// Stored texts: "fanout", "log".
std::string_view topic_mode_text(TopicMode mode);

// Only log topics are declarable, with a non-negative retention when given.
Result<void> validate_topic_declaration(TopicMode mode, std::optional<std::int64_t> retention_ms);

// A subscription as listings return it: the stored mode text becomes `is_log`.
struct Subscription {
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
  bool is_log = false;  // the stored mode is exactly "log"
  std::optional<std::string> cursor;

  bool operator==(const Subscription&) const = default;
};

std::vector<Subscription> subscription_row_is_log(std::vector<SubEntry> entries);

}  // namespace kestal
