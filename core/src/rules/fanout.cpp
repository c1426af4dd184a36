#include "kestal/rules/fanout.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestal/common/json.hpp"

namespace kestal {
namespace {

// Deeper documents are treated as unreadable: writing them back out recurses
// once per level.
constexpr int kMaxNotesDepth = 128;

nlohmann::json notes_object(const std::optional<std::string>& notes) {
  if (!notes) return nlohmann::json::object();
  bool too_deep = false;
  const auto guard = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxNotesDepth) too_deep = true;
    return !too_deep;
  };
  auto parsed = nlohmann::json::parse(*notes, guard, /*allow_exceptions=*/false);
  if (too_deep || !parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

// Writes a parsed value back compactly with the engine's own JSON writer, so
// numbers and strings look exactly as in every other stored document.
// Objects iterate in key order.
void write_json(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      json::ObjectWriter w(out);
      for (const auto& [key, value] : v.items()) write_json(w.key(key), value);
      w.end();
      return;
    }
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_json(out, item);
      }
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string: json::write_string(out, v.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::boolean: json::write_bool(out, v.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: json::write_i64(out, v.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: json::write_u64(out, v.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: json::write_f64(out, v.get<double>()); return;
    default: json::write_null(out); return;
  }
}

}  // namespace

NewJob subscription_job(const PublishValues& publish, const Subscription& subscription) {
  NewJob job;
  job.queue = subscription.queue;
  job.task_name = subscription.task_name;
  job.payload = publish.payload;
  job.scheduled_at = publish.scheduled_at;
  job.expires_at = publish.expires_at;
  job.result_ttl_ms = publish.result_ttl_ms;
  job.namespace_ = publish.namespace_;
  job.metadata = publish.metadata;
  job.priority = publish.priority.value_or(subscription.priority.value_or(publish.default_priority));
  job.max_retries = publish.max_retries.value_or(subscription.max_retries.value_or(publish.default_max_retries));
  job.timeout_ms = publish.timeout_ms.value_or(subscription.timeout_ms.value_or(publish.default_timeout_ms));
  if (publish.idempotency_key)
    job.unique_key = fmt::format("{}::{}:{}:{}{}", *publish.idempotency_key, publish.topic.size(),
                                 subscription.subscription_name.size(), publish.topic, subscription.subscription_name);
  nlohmann::json notes = notes_object(publish.notes);
  notes["topic"] = publish.topic;
  notes["subscription"] = subscription.subscription_name;
  std::string text;
  write_json(text, notes);
  job.notes = std::move(text);
  return job;
}

std::optional<std::pair<std::string, std::string>> topic_subscription_of(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  const auto parsed = nlohmann::json::parse(*notes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  const auto topic = parsed.find("topic");
  const auto sub = parsed.find("subscription");
  if (topic == parsed.end() || sub == parsed.end() || !topic->is_string() || !sub->is_string()) return std::nullopt;
  return std::make_pair(topic->get<std::string>(), sub->get<std::string>());
}

}  // namespace kestal
