// Declared topics and the message log of RedisStorage: one stream per topic,
// read by cursor. A cursor is stored only when it names an entry of the
// topic's stream (or is empty), only forward, and only over the document it
// was computed from, so a racing pause or cursor move is never undone.
#include <hiredis/hiredis.h>

#include <algorithm>

#include "kestal/common/clock.hpp"
#include "kestal/common/json.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/topic.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "pubsub_scripts.hpp"
#include "reads.hpp"
#include "streams.hpp"
#include "subscription_docs.hpp"

namespace kestal::storage::redis {

namespace {

// Entries per XRANGE page of a lag count, and the entries counted on each
// side of a cursor before the figure becomes an upper bound.
constexpr std::int64_t kLagPage = 1000;
constexpr std::int64_t kLagCap = 100000;

// Used by the readers of declared topics, which fail on a value that does not parse; declare_topic
// deserializes by itself because it replaces such a value.
Result<TopicEntry> parse_topic(std::string_view text) {
  auto t = TopicEntry::deserialize(text);
  if (!t) return std::unexpected(json::into_core_error(t.error()));
  return std::move(*t);
}

// Any stored mode other than "log" is reported as fanout.
DeclaredTopic declared(std::string name, const TopicEntry& e) {
  return DeclaredTopic{std::move(name), e.mode == "log" ? TopicMode::Log : TopicMode::Fanout, e.retention_ms,
                       e.created_at};
}

// Cursors and lag apply only to these subscriptions; the methods below treat the others as having
// no messages and no cursor.
bool is_log(const SubEntry& s) { return s.mode == "log"; }

}  // namespace

Result<void> RedisStorage::declare_topic(std::string_view name, TopicMode mode,
                                         std::optional<std::int64_t> retention_ms) {
  // Checked before a connection is taken, so a refused declaration touches nothing in Redis.
  KESTAL_TRY(validate_topic_declaration(mode, retention_ms));
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGET", keys_.topics(), std::string(name)}));
  KESTAL_TRY_ASSIGN(auto stored, optional_text_of(*r));
  // The stored mode is the Log text; `mode` itself is used only by the validation above. The
  // retention comes from this call, so declaring again without one clears the earlier value.
  TopicEntry entry{std::string(topic_mode_text(TopicMode::Log)), retention_ms, now_ms()};
  // A re-declaration keeps the first one's created_at; a stored value that
  // does not parse is replaced as if there were none.
  if (stored)
    if (auto old = TopicEntry::deserialize(*stored)) entry.created_at = old->created_at;
  std::string json;
  entry.serialize(json);
  KESTAL_TRY(conn->run({"HSET", keys_.topics(), std::string(name), json}));
  return {};
}

// An undeclared topic is an empty optional, not an error; a stored value that does not parse is an
// error.
Result<std::optional<DeclaredTopic>> RedisStorage::get_topic(std::string_view name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGET", keys_.topics(), std::string(name)}));
  KESTAL_TRY_ASSIGN(auto stored, optional_text_of(*r));
  if (!stored) return std::optional<DeclaredTopic>{};
  KESTAL_TRY_ASSIGN(auto entry, parse_topic(*stored));
  return std::optional<DeclaredTopic>(declared(std::string(name), entry));
}

Result<std::vector<DeclaredTopic>> RedisStorage::list_declared_topics() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"HGETALL", keys_.topics()}));
  KESTAL_TRY_ASSIGN(auto flat, strings_of(*r));
  std::vector<DeclaredTopic> out;
  out.reserve(flat.size() / 2);
  // HGETALL answers with names and values in turn, so four texts make the pairs (0, 1) and (2, 3).
  // The bound i + 1 keeps the value's index inside the list.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
    // One value that does not parse fails the whole listing.
    KESTAL_TRY_ASSIGN(auto entry, parse_topic(flat[i + 1]));
    out.push_back(declared(std::move(flat[i]), entry));
  }
  return out;
}

Result<TopicMessage> RedisStorage::append_topic_message(std::string_view topic, const Bytes& payload,
                                                        const std::optional<std::string>& metadata,
                                                        const std::optional<std::string>& notes,
                                                        std::optional<std::int64_t> expires_at) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The id stays empty until XADD answers. created_at comes from this process's clock, while the
  // id comes from the Redis server.
  TopicMessage m{"", std::string(topic), payload, metadata, notes, now_ms(), expires_at};
  // With "*" the server picks an id greater than those already in the stream, which is what lets a
  // cursor mark everything before it as read.
  Command cmd{"XADD", keys_.topic_stream(topic), "*", "payload", std::string(payload.begin(), payload.end()),
              "created_at", std::to_string(m.created_at)};
  // Optional fields that are none are left out of the entry instead of written as empty texts,
  // which keeps "none" apart from "empty".
  if (metadata) cmd.insert(cmd.end(), {"metadata", *metadata});
  if (notes) cmd.insert(cmd.end(), {"notes", *notes});
  if (expires_at) cmd.insert(cmd.end(), {"expires_at", std::to_string(*expires_at)});
  KESTAL_TRY_ASSIGN(auto r, conn->run(cmd));
  KESTAL_TRY_ASSIGN(m.id, text_of(*r));
  return m;
}

// Appends at most one entry for a key that is still remembered. The message returned is decoded
// from the script's reply, so a repeated call gets the stored entry and not the payload it passed.
Result<TopicMessage> RedisStorage::append_topic_message_once(std::string_view topic, std::string_view idempotency_key,
                                                             const Bytes& payload,
                                                             const std::optional<std::string>& metadata,
                                                             const std::optional<std::string>& notes,
                                                             std::optional<std::int64_t> expires_at) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The key stands first, ahead of the field and value pairs of the entry, so the order matters
  // here.
  std::vector<std::string> args{std::string(idempotency_key), "payload", std::string(payload.begin(), payload.end()),
                                "created_at", std::to_string(now_ms())};
  if (metadata) args.insert(args.end(), {"metadata", *metadata});
  if (notes) args.insert(args.end(), {"notes", *notes});
  if (expires_at) args.insert(args.end(), {"expires_at", std::to_string(*expires_at)});
  // Kept with the entry, so that the purge forgets the key with it.
  args.insert(args.end(), {"idempotency_key", std::string(idempotency_key)});
  // Looking up the key and appending happen in one script; as two commands, two callers with the
  // same key could both find it unused.
  KESTAL_TRY_ASSIGN(auto r, eval(*conn, topic_append_once_script(),
                                 {keys_.topic_stream(topic), keys_.topic_idempotency(topic)}, args));
  if (r->type != REDIS_REPLY_ARRAY || r->elements != 2)
    return std::unexpected(CoreError::redis("the append script answered something else than a flag and an entry"));
  // The flag in element 0 is not passed on, so a caller cannot tell a new entry from an earlier
  // one.
  return decode_topic_message(topic, *r->element[1]);
}

// Returns the entries after the cursor without moving it: repeated reads give the same messages
// until ack_topic_cursor stores a later cursor.
Result<std::vector<TopicMessage>> RedisStorage::read_topic_messages(std::string_view topic,
                                                                    std::string_view subscription_name,
                                                                    std::int64_t limit) {
  if (limit < 1) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto sub, load_subscription(*conn, keys_, topic, subscription_name));
  // A missing subscription and a fanout one both give an empty list, not an error.
  if (!sub || !is_log(sub->entry)) return std::vector<TopicMessage>{};
  // The bound is the cursor read as an id, so even a cursor stored by an
  // older writer without the id check reads on instead of failing.
  const auto start = range_after(sub->entry.cursor);
  // No start means that no id can follow the cursor, so there is nothing to ask the stream for.
  if (!start) return std::vector<TopicMessage>{};
  KESTAL_TRY_ASSIGN(auto r, conn->run({"XRANGE", keys_.topic_stream(topic), *start, "+", "COUNT",
                                       std::to_string(limit)}));
  return decode_topic_messages(topic, *r);
}

// True only when the cursor moved. An unknown or fanout subscription, a text that is no id and a
// cursor that is not ahead of the stored one all give false.
Result<bool> RedisStorage::ack_topic_cursor(std::string_view topic, std::string_view subscription_name,
                                            std::string_view cursor) {
  // Only an entry id (or the empty cursor, before every entry) is a cursor:
  // any other text would make every later read of the subscription fail.
  if (!cursor.empty() && !is_stream_id(cursor)) return false;
  const StreamId wanted = parse_stream_id(cursor);
  // The script gets the id in its full form to find the entry, while the document keeps the
  // caller's own text.
  const std::string full_id = cursor.empty() ? std::string() : format_stream_id(wanted);
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  for (int attempt = 0; attempt < kSubscriptionWriteAttempts; ++attempt) {
    KESTAL_TRY_ASSIGN(auto sub, load_subscription(*conn, keys_, topic, subscription_name));
    if (!sub || !is_log(sub->entry)) return false;
    // Strictly forward: with 5-0 stored, 5-0 and 4-9 are refused and 5-1 goes on. Parsed ids are
    // compared because as text 10-0 would sort before 9-0. Tested in each round, as a racing call
    // may have moved the cursor meanwhile.
    if (sub->entry.cursor && !(wanted > parse_stream_id(*sub->entry.cursor))) return false;
    SubEntry next = sub->entry;
    next.cursor = std::string(cursor);
    // The unchanged text and the presence of the entry are checked in the same script that writes,
    // so neither can change between check and write.
    KESTAL_TRY_ASSIGN(auto r, eval(*conn, sub_cursor_script(),
                                   {keys_.subscription(topic, subscription_name), keys_.topic_stream(topic)},
                                   {sub->text, next.to_json(), full_id}));
    KESTAL_TRY_ASSIGN(const auto moved, integer_of(*r));
    // A negative reply leads to another round with a fresh read; 1 is a moved cursor, and 0 is a
    // final refusal.
    if (moved >= 0) return moved == 1;
  }
  return std::unexpected(subscription_contended(topic, subscription_name));
}

Result<std::vector<SubscriptionLag>> RedisStorage::topic_log_stats() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto stored, load_all_subscriptions(*conn, keys_));
  std::vector<SubEntry> logs;
  for (auto& s : stored)
    if (is_log(s.entry)) logs.push_back(std::move(s.entry));
  std::vector<SubscriptionLag> out;
  if (logs.empty()) return out;
  // Taken once, so that the ages of all subscriptions are measured against the same moment.
  const std::int64_t now = now_ms();
  std::vector<ScriptCall> calls;
  // Runs parallel to `logs` and marks the cursors that no id can follow.
  std::vector<bool> past_everything;
  calls.reserve(logs.size());
  for (const auto& s : logs) {
    const auto start = range_after(s.cursor);
    past_everything.push_back(!start);
    const std::string full = s.cursor ? format_stream_id(parse_stream_id(*s.cursor)) : std::string();
    // A call is made even for a cursor past everything, with "-" as a filler start, so that reply
    // i still belongs to logs[i]; its answer is ignored below.
    calls.push_back({{keys_.topic_stream(s.topic)},
                     {start.value_or("-"), full, std::to_string(kLagPage), std::to_string(kLagCap)}});
  }
  KESTAL_TRY_ASSIGN(auto replies, eval_each(*conn, topic_lag_script(), calls));
  out.reserve(logs.size());
  for (std::size_t i = 0; i < logs.size(); ++i) {
    // Lag 0 and no age are the result for a cursor past everything and for a reply that is not a
    // list.
    SubscriptionLag lag{logs[i].topic, logs[i].subscription_name, logs[i].cursor, 0, std::nullopt};
    const redisReply& r = *replies[i];
    if (!past_everything[i] && r.type == REDIS_REPLY_ARRAY && r.elements >= 1) {
      KESTAL_TRY_ASSIGN(lag.lag, integer_of(*r.element[0]));
      if (r.elements >= 2 && !is_nil(*r.element[1])) {
        KESTAL_TRY_ASSIGN(const auto created, text_of(*r.element[1]));
        // A created_at that is not a decimal number leaves the age unset and keeps the lag; one
        // ahead of this clock gives an age of 0.
        if (auto at = decimal_i64(created)) lag.oldest_unacked_age_ms = std::max<std::int64_t>(0, sat_sub(now, *at));
      }
    }
    out.push_back(std::move(lag));
  }
  return out;
}

}  // namespace kestal::storage::redis
