/*
 * Builds the job that one subscription receives from a publish, and reads the topic and
 * subscription names back from a job's notes. The two functions meet in the notes: both use the
 * members "topic" and "subscription", so the names must change together.
 */
#include "kestal/rules/fanout.hpp"

#include <array>

#include <fmt/format.h>

#include "kestal/common/json_value.hpp"

namespace kestal {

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
  // The publish wins, then the subscription, then the default: with nothing on the publish, 5 on
  // the subscription and a default of 0, the result is 5.
  job.priority = publish.priority.value_or(subscription.priority.value_or(publish.default_priority));
  job.max_retries = publish.max_retries.value_or(subscription.max_retries.value_or(publish.default_max_retries));
  job.timeout_ms = publish.timeout_ms.value_or(subscription.timeout_ms.value_or(publish.default_timeout_ms));
  // The names are joined with no separator, so their byte lengths tell them apart: "ab" with "c"
  // gives "2:1:abc", "a" with "bc" gives "1:2:abc".
  if (publish.idempotency_key)
    job.unique_key = fmt::format("{}::{}:{}:{}{}", *publish.idempotency_key, publish.topic.size(),
                                 subscription.subscription_name.size(), publish.topic, subscription.subscription_name);
  // Notes that are no object, or nest too deep to read, start over as {}.
  json::Value notes = json::Value::parse_object(publish.notes);
  notes.set("topic", json::Value::string(publish.topic));
  notes.set("subscription", json::Value::string(subscription.subscription_name));
  job.notes = notes.dump();
  return job;
}

std::optional<std::pair<std::string, std::string>> topic_subscription_of(const std::optional<std::string>& notes) {
  if (!notes) return std::nullopt;
  constexpr std::array<std::string_view, 2> kKeys = {"topic", "subscription"};
  std::array<std::optional<json::Reader>, 2> at;
  if (!json::find_members(*notes, kKeys, at)) return std::nullopt;
  std::array<std::string, 2> values;
  for (std::size_t i = 0; i < at.size(); ++i) {
    // One missing or non-string member empties the whole answer.
    if (!at[i] || at[i]->peek() != json::Reader::Token::String) return std::nullopt;
    auto text = at[i]->read_string();
    if (!text) return std::nullopt;
    values[i] = *std::move(text);
  }
  return std::make_pair(std::move(values[0]), std::move(values[1]));
}

}  // namespace kestal
