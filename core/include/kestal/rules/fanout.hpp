// The job a publish makes for each fan-out subscription, and the
// (topic, subscription) pair such a job carries in its notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestal/model/job.hpp"
#include "kestal/rules/topic.hpp"

namespace kestal {

// The values of one publish call.
struct PublishValues {
  std::string topic;
  Bytes payload;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> namespace_;
  std::optional<std::int32_t> priority;
  std::optional<std::int32_t> max_retries;
  std::optional<std::int64_t> timeout_ms;
  std::int64_t scheduled_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> result_ttl_ms;
  // The queue handle's defaults, used when neither the publish nor the
  // subscription sets a value.
  std::int32_t default_priority = 0;
  std::int32_t default_max_retries = 0;
  std::int64_t default_timeout_ms = 0;
};

// One delivery job. Priority, retries and timeout come from the publish, else
// the subscription, else the defaults. With an idempotency key the unique key
// is "{key}::{topic bytes}:{subscription bytes}:{topic}{subscription}". The
// notes are the publish's notes object (an empty one when absent, not an
// object or nested too deep to read) with "topic" and "subscription" set, keys
// sorted at every level.
NewJob subscription_job(const PublishValues& publish, const Subscription& subscription);

// The "topic" and "subscription" strings of a job's notes, when both are there
// and the notes are one readable JSON object.
std::optional<std::pair<std::string, std::string>> topic_subscription_of(const std::optional<std::string>& notes);

}  // namespace kestal
