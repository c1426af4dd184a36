/*
 * Joins four result sets in memory into one backlog record per topic and subscription name. Only
 * the subscription list creates records, each with zero counts and no age, so the map must be
 * filled before the other three passes run. Those passes look records up through find and fill in
 * fields, dropping rows whose pair is not in the map. The result comes out in hash-map order, so
 * callers can't rely on any order.
 */
#include "kestal/statements/topics_backlog.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kestal/common/saturating.hpp"

namespace kestal::statements {
namespace {

using Key = std::pair<std::string, std::string>;

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    const std::size_t a = std::hash<std::string>{}(k.first);
    const std::size_t b = std::hash<std::string>{}(k.second);
    // Shifting and adding before the xor makes the mix depend on order. A plain a ^ b would give
    // zero for a pair of equal strings and the same hash for swapped pairs.
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

using BacklogMap = std::unordered_map<Key, SubscriptionBacklog, KeyHash>;

// The record of a grouped row's pair; rows without a topic never match.
SubscriptionBacklog* find(BacklogMap& map, const std::optional<std::string>& topic, const std::string& name) {
  if (!topic) return nullptr;
  auto it = map.find(Key{*topic, name});
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

std::vector<SubscriptionBacklog> assemble_topic_backlog_stats(std::vector<SubEntry> subscriptions,
                                                              std::vector<SubscriptionStatusCount> status_counts,
                                                              std::vector<SubscriptionBacklogAge> pending_ages,
                                                              std::vector<SubscriptionDeadCount> dead_counts,
                                                              std::int64_t now) {
  BacklogMap map;
  map.reserve(subscriptions.size());
  for (auto& s : subscriptions) {
    // The key copies both strings before the next statement moves them out of s. If a pair occurs
    // twice, the later entry replaces the earlier one.
    Key key{s.topic, s.subscription_name};
    map.insert_or_assign(std::move(key), SubscriptionBacklog{std::move(s.topic), std::move(s.subscription_name),
                                                             std::move(s.task_name), std::move(s.queue), s.active,
                                                             s.durable, 0, 0, 0, std::nullopt});
  }
  for (const auto& c : status_counts) {
    auto* b = find(map, c.topic, c.subscription_name);
    if (!b) continue;
    // Statuses other than 0 and 1 are ignored. Counts are assigned, not summed, so one row per
    // pair and status is expected.
    if (c.status == 0) b->pending = c.count;
    if (c.status == 1) b->running = c.count;
  }
  for (const auto& a : pending_ages) {
    auto* b = find(map, a.topic, a.subscription_name);
    if (!b || !a.oldest_created_at) continue;
    const std::int64_t age = sat_sub(now, *a.oldest_created_at);
    // With now at 1000, a row created at 400 gives 600, while one created at 1500 gives 0 instead
    // of -500. A pair with no pending row keeps nullopt, which differs from an age of 0.
    b->oldest_pending_age_ms = age < 0 ? 0 : age;
  }
  for (const auto& dc : dead_counts) {
    if (auto* b = find(map, dc.topic, dc.subscription_name)) b->dead = dc.count;
  }
  std::vector<SubscriptionBacklog> out;
  out.reserve(map.size());
  for (auto& [key, record] : map) out.push_back(std::move(record));
  return out;
}

}  // namespace kestal::statements
