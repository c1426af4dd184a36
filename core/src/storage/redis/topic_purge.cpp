// The retention step of the topic streams. Per topic: the entries every log
// subscription's cursor has passed, the entries whose expires_at has come, and
// the entries every log subscription acknowledged, within one budget for the
// whole call. Each step is a script that deletes the entries together with
// their states in the topic's delivery hashes.
#include <map>

#include "redis_storage.hpp"
#include "pool.hpp"
#include "pubsub_scripts.hpp"
#include "reads.hpp"
#include "streams.hpp"
#include "subscription_docs.hpp"

namespace kestal::storage::redis {

namespace {

struct TopicLogs {
  std::vector<std::string> delivery_keys;
  // The smallest cursor of the topic's log subscriptions; none when one has
  // no cursor (it has confirmed nothing yet).
  std::optional<StreamId> floor;
  bool every_cursor_set = true;
};

}  // namespace

Result<std::uint64_t> RedisStorage::purge_topic_messages(std::int64_t now, std::int64_t limit) {
  if (limit < 1) return 0;
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto stored, load_all_subscriptions(*conn, keys_));
  std::map<std::string, TopicLogs> topics;
  for (const auto& s : stored) {
    if (s.entry.mode != "log") continue;
    auto& t = topics[s.entry.topic];
    t.delivery_keys.push_back(keys_.subscription_deliveries(s.entry.topic, s.entry.subscription_name));
    if (!s.entry.cursor) {
      t.every_cursor_set = false;
      continue;
    }
    const StreamId at = parse_stream_id(*s.entry.cursor);
    if (!t.floor || at < *t.floor) t.floor = at;
  }
  // Declared topics keep their messages without a log subscription; their
  // expired entries go too.
  KESTAL_TRY_ASSIGN(auto declared, conn->run({"HKEYS", keys_.topics()}));
  KESTAL_TRY_ASSIGN(auto names, strings_of(*declared));
  for (auto& n : names) topics.try_emplace(std::move(n));

  std::int64_t removed = 0;
  auto step = [&](const std::string& topic, const TopicLogs& logs, const char* name,
                  const std::string& arg) -> Result<void> {
    const std::int64_t room = limit - removed;
    if (room <= 0) return {};
    std::vector<std::string> keys{keys_.topic_stream(topic), keys_.topic_idempotency(topic)};
    keys.insert(keys.end(), logs.delivery_keys.begin(), logs.delivery_keys.end());
    KESTAL_TRY_ASSIGN(auto r, eval(*conn, topic_purge_script(), keys, {name, std::to_string(room), arg}));
    KESTAL_TRY_ASSIGN(const auto n, integer_of(*r));
    removed += std::max<std::int64_t>(n, 0);
    return {};
  };
  const std::string now_text = std::to_string(now);
  for (const auto& [topic, logs] : topics) {
    if (removed >= limit) break;
    const bool has_logs = !logs.delivery_keys.empty();
    if (has_logs && logs.every_cursor_set && logs.floor) KESTAL_TRY(step(topic, logs, "upto", format_stream_id(*logs.floor)));
    KESTAL_TRY(step(topic, logs, "expired", now_text));
    if (has_logs) KESTAL_TRY(step(topic, logs, "acked", ""));
  }
  return static_cast<std::uint64_t>(removed);
}

}  // namespace kestal::storage::redis
