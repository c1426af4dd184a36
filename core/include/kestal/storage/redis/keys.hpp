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

#include "kestal/model/job.hpp"

namespace kestal::storage::redis {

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
  std::string queue_pending(std::string_view queue) const { return key({"queue", queue, "pending"}); }
  std::string by_queue(std::string_view queue) const { return key({"jobs", "by_queue", queue}); }
  std::string by_task(std::string_view task) const { return key({"jobs", "by_task", task}); }
  std::string archived_by_queue(std::string_view queue) const { return key({"archived", "by_queue", queue}); }
  std::string unique(const std::optional<std::string>& ns, std::string_view unique_key) const;
  std::string debounce(const std::optional<std::string>& ns, std::string_view debounce_key) const;
  // The backlog indexes of one subscription: kind is "pending", "running" or
  // "dead"; the topic is length-prefixed.
  std::string subscription_backlog(std::string_view kind, std::string_view topic, std::string_view name) const;

 private:
  std::string prefix_;
};

}  // namespace kestal::storage::redis
