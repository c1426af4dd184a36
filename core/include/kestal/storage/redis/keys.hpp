// Key names and scores of the Redis backend. Every key is the handle's prefix
// ("kestal:") followed by its parts joined with ':'. A free-text part that is
// followed by another part is written length-prefixed ("<bytes>:<text>"), so
// that two different pairs can never produce one key, whatever ':' the texts
// contain.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestal/model/job.hpp"

namespace kestal::storage::redis {

// Whether `id` has the form of the ids jobs are given (common/uuid.hpp): 36
// bytes, lowercase hex digits with '-' after the 8th, 12th, 16th and 20th.
// Only such text is ever made into a job's key. Any other text is the id of
// no job, and an operation answers it as it answers a job that is not there,
// without sending a command: text holding the separator ':' ("<id>:dependents")
// would name another key of the same job, and a name of the layout ("all",
// "expiry", "status:5") one of the shared indexes.
bool is_job_id(std::string_view id);

// "<byte length>:<ns>" for a namespace ("0:" for an empty one), "-" for none.
std::string namespace_token(const std::optional<std::string>& ns);
// "<byte length>:<text>".
std::string length_prefixed(std::string_view text);

// The order of a Pending job in its queue: scheduled_at plus a band of 10^13
// per priority step below 1000 (priority clamped to 0..999), so that a higher
// priority always comes first. The sum saturates instead of overflowing.
std::int64_t queue_score(std::int64_t scheduled_at, std::int32_t priority);
// A score as ZADD receives it: the nearest double, in its shortest exact text.
std::string score_text(std::int64_t score);

// The member naming one subscription in the subscription sets:
// "<topic bytes>:<topic>:<name>", so any topic and name read back exactly.
std::string subscription_member(std::string_view topic, std::string_view name);
// (topic, name) of a member; none for text not written by subscription_member.
std::optional<std::pair<std::string, std::string>> parse_subscription_member(std::string_view member);

class Keys {
 public:
  explicit Keys(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }
  // prefix + parts joined with ':'; one part gets no separator after it.
  std::string key(std::initializer_list<std::string_view> parts) const;

  std::string job(std::string_view id) const { return key({"job", id}); }
  // "kestal:job:", which scripts extend with an id.
  std::string job_prefix() const { return key({"job", ""}); }
  std::string archived(std::string_view id) const { return key({"archived", id}); }
  std::string depends_on(std::string_view id) const { return key({"job", id, "depends_on"}); }
  std::string dependents(std::string_view id) const { return key({"job", id, "dependents"}); }
  std::string status_set(JobStatus s) const;
  std::string archived_status_set(JobStatus s) const;
  // The archived jobs of one final status, newest first: score -created_at,
  // as in `jobs:all`. The job listings walk it.
  std::string archived_created(JobStatus s) const;
  std::string queue_pending(std::string_view queue) const { return key({"queue", queue, "pending"}); }
  std::string by_queue(std::string_view queue) const { return key({"jobs", "by_queue", queue}); }
  std::string by_task(std::string_view task) const { return key({"jobs", "by_task", task}); }
  std::string archived_by_queue(std::string_view queue) const { return key({"archived", "by_queue", queue}); }
  std::string unique(const std::optional<std::string>& ns, std::string_view unique_key) const;
  std::string debounce(const std::optional<std::string>& ns, std::string_view debounce_key) const;
  // The backlog indexes of one subscription: kind is "pending", "running" or
  // "dead"; the topic is length-prefixed.
  std::string subscription_backlog(std::string_view kind, std::string_view topic, std::string_view name) const;

  // Topics and subscriptions. Where a topic is followed by a subscription
  // name, the topic is length-prefixed, as in the backlog indexes.
  std::string topics() const { return key({"topics"}); }
  std::string topic_stream(std::string_view topic) const { return key({"topic", topic}); }
  // Idempotency key -> id of the message appended under it, per topic.
  std::string topic_idempotency(std::string_view topic) const { return key({"topic_idem", topic}); }
  std::string subscription(std::string_view topic, std::string_view name) const;
  // Delivery states of one log subscription's leases.
  std::string subscription_deliveries(std::string_view topic, std::string_view name) const;
  std::string subscriptions_all() const { return key({"subs", "all"}); }
  std::string subscriptions_of_topic(std::string_view topic) const { return key({"subs", "by_topic", topic}); }
  std::string subscriptions_of_owner(std::string_view worker_id) const { return key({"subs", "by_owner", worker_id}); }

 private:
  std::string prefix_;
};

}  // namespace kestal::storage::redis
