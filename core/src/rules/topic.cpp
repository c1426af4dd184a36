/*
 * Gives the texts for topic modes, checks topic declarations and turns subscription entries into
 * Subscription values.
 */
#include "kestal/rules/topic.hpp"

#include <fmt/format.h>

namespace kestal {

std::string_view topic_mode_name(TopicMode mode) { return mode == TopicMode::Log ? "Log" : "Fanout"; }

std::string_view topic_mode_text(TopicMode mode) { return mode == TopicMode::Log ? "log" : "fanout"; }

// The mode is checked first, so a Fanout topic with a negative retention gets the mode error. An
// absent retention and 0 both pass.
Result<void> validate_topic_declaration(TopicMode mode, std::optional<std::int64_t> retention_ms) {
  if (mode != TopicMode::Log)
    return std::unexpected(
        CoreError::config(fmt::format("only \"log\" topics are declarable, got {}", topic_mode_name(mode))));
  if (retention_ms && *retention_ms < 0)
    return std::unexpected(CoreError::config("topic retention_ms must be non-negative"));
  return {};
}

std::vector<Subscription> subscription_row_is_log(std::vector<SubEntry> entries) {
  std::vector<Subscription> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    // Fields are filled by position, so this order must follow Subscription's. Any mode text other
    // than exactly "log" counts as not log.
    out.push_back(Subscription{std::move(e.topic), std::move(e.subscription_name), std::move(e.task_name),
                               std::move(e.queue), e.active, e.durable, std::move(e.owner_worker_id), e.created_at,
                               e.priority, e.max_retries, e.timeout_ms, e.mode == "log", std::move(e.cursor)});
  }
  return out;
}

}  // namespace kestal
