// Topic subscriptions of RedisStorage: one SubEntry document per
// subscription, listed in a registry set, a per-topic set and a per-owner set.
// Every write lands only over the document it was computed from, with its
// index changes, in one script; a writer that raced another reads again.
#include <algorithm>
#include <cstdlib>

#include "kestal/common/clock.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/rules/topic.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "pubsub_scripts.hpp"
#include "reads.hpp"
#include "subscription_docs.hpp"

namespace kestal::storage::redis {

namespace {

// An owned subscription whose worker is gone survives this long after its
// registration, so that a worker that is still starting is not swept.
constexpr std::int64_t kEphemeralGraceMs = 60000;

// Takes the vector by value so that the entries can be moved out; the document texts are dropped,
// since only writers need them. The order stays.
std::vector<SubEntry> entries_of(std::vector<StoredSubscription> stored) {
  std::vector<SubEntry> out;
  out.reserve(stored.size());
  for (auto& s : stored) out.push_back(std::move(s.entry));
  return out;
}

// The index changes that remove a subscription, and its delivery states.
std::vector<IndexChange> removal_changes(const Keys& keys, const SubEntry& s) {
  // The registry and owner sets hold this joint form of topic and name, while the per-topic set
  // holds the bare name; a removal has to use the same forms as register_subscription or members
  // stay behind.
  const std::string member = subscription_member(s.topic, s.subscription_name);
  // DEL drops a whole key, so its member is left empty.
  std::vector<IndexChange> changes{
      {"SREM", keys.subscriptions_of_topic(s.topic), s.subscription_name},
      {"SREM", keys.subscriptions_all(), member},
      {"DEL", keys.subscription_deliveries(s.topic, s.subscription_name), ""},
  };
  // register_subscription adds to an owner set only when there is an owner, so an unowned
  // subscription has nothing to remove there.
  if (s.owner_worker_id) changes.push_back({"SREM", keys.subscriptions_of_owner(*s.owner_worker_id), member});
  return changes;
}

}  // namespace

// Creates or replaces the document by rounds of read, compute and conditional write. Task settings
// come from the caller; pause state, cursor and first registration time come from the stored
// document when there is one.
Result<void> RedisStorage::register_subscription(const SubEntry& subscription) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string doc_key = keys_.subscription(subscription.topic, subscription.subscription_name);
  const std::string member = subscription_member(subscription.topic, subscription.subscription_name);
  for (int attempt = 0; attempt < kSubscriptionWriteAttempts; ++attempt) {
    // Read again in every round: the text is the condition of the write, so after a lost round the
    // old one can no longer match.
    KESTAL_TRY_ASSIGN(auto existing,
                      load_subscription(*conn, keys_, subscription.topic, subscription.subscription_name));
    // A fresh copy per round, so that nothing taken from the document of a lost round is carried
    // into the next.
    SubEntry next = subscription;
    // Anything but the exact text "log" is stored as fanout, so a mode such as "LOG" becomes
    // fanout too.
    next.mode = topic_mode_text(subscription.mode == "log" ? TopicMode::Log : TopicMode::Fanout);
    // A cursor passed by the caller is dropped: a new subscription starts with none, and an
    // existing one gets its stored cursor back below.
    next.cursor.reset();
    // Adding a member that is already in a set changes nothing, so a re-registration can repeat
    // these.
    std::vector<IndexChange> changes{
        {"SADD", keys_.subscriptions_of_topic(subscription.topic), subscription.subscription_name},
        {"SADD", keys_.subscriptions_all(), member},
    };
    // Stays none when there is no document, which makes the write land only while there is still
    // none. Of two racing first registrations, one loses, reads the other's document and merges
    // with it.
    std::optional<std::string> read;
    if (existing) {
      // Re-registering never resumes a paused subscription, never moves its
      // cursor and keeps its first registration time.
      next.created_at = existing->entry.created_at;
      next.active = existing->entry.active;
      next.cursor = existing->entry.cursor;
      const auto& old_owner = existing->entry.owner_worker_id;
      // When the owner changes from w1 to w2, the member leaves the set of w1 here and joins that
      // of w2 below. A new registration without an owner only leaves the old set.
      if (old_owner && old_owner != subscription.owner_worker_id)
        changes.push_back({"SREM", keys_.subscriptions_of_owner(*old_owner), member});
      read = std::move(existing->text);
    }
    if (subscription.owner_worker_id)
      changes.push_back({"SADD", keys_.subscriptions_of_owner(*subscription.owner_worker_id), member});
    KESTAL_TRY_ASSIGN(const bool written, write_subscription(*conn, doc_key, read, next.to_json(), changes));
    if (written) return {};
  }
  return std::unexpected(subscription_contended(subscription.topic, subscription.subscription_name));
}

// True only when this call removed the subscription. If another caller removes it between the read
// and the write, the next round finds no document and answers false.
Result<bool> RedisStorage::unsubscribe(std::string_view topic, std::string_view subscription_name) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string doc_key = keys_.subscription(topic, subscription_name);
  for (int attempt = 0; attempt < kSubscriptionWriteAttempts; ++attempt) {
    KESTAL_TRY_ASSIGN(auto existing, load_subscription(*conn, keys_, topic, subscription_name));
    if (!existing) return false;
    // No next text means deletion. The index changes come from the entry read in this same round,
    // so they name the owner that the deleted document held.
    KESTAL_TRY_ASSIGN(const bool written, write_subscription(*conn, doc_key, existing->text, std::nullopt,
                                                             removal_changes(keys_, existing->entry)));
    if (written) return true;
  }
  return std::unexpected(subscription_contended(topic, subscription_name));
}

// True means that the subscription has the wanted state, whether or not this call had to write;
// false means that there is no such subscription.
Result<bool> RedisStorage::set_subscription_active(std::string_view topic, std::string_view subscription_name,
                                                   bool active) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  const std::string doc_key = keys_.subscription(topic, subscription_name);
  for (int attempt = 0; attempt < kSubscriptionWriteAttempts; ++attempt) {
    KESTAL_TRY_ASSIGN(auto existing, load_subscription(*conn, keys_, topic, subscription_name));
    if (!existing) return false;
    // Leaving an unchanged document alone saves a write and does not cost racing writers a round.
    if (existing->entry.active == active) return true;
    // Only the entry is moved out; existing->text must stay whole, as it is the condition of the
    // write.
    SubEntry next = std::move(existing->entry);
    next.active = active;
    // No index changes: the sets do not reflect the active flag, and list_active_subscriptions
    // filters on the documents instead.
    KESTAL_TRY_ASSIGN(const bool written, write_subscription(*conn, doc_key, existing->text, next.to_json(), {}));
    if (written) return true;
  }
  return std::unexpected(subscription_contended(topic, subscription_name));
}

// Returns paused subscriptions as well as active ones, in the order the registry read gives.
Result<std::vector<SubEntry>> RedisStorage::list_subscriptions() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto stored, load_all_subscriptions(*conn, keys_));
  return entries_of(std::move(stored));
}

Result<std::vector<SubEntry>> RedisStorage::list_active_subscriptions(std::string_view topic) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto r, conn->run({"SMEMBERS", keys_.subscriptions_of_topic(topic)}));
  KESTAL_TRY_ASSIGN(auto names, strings_of(*r));
  std::vector<SubscriptionName> pairs;
  pairs.reserve(names.size());
  for (auto& n : names) pairs.emplace_back(std::string(topic), std::move(n));
  // A name in the set whose document is gone is passed over here, so the result can be shorter
  // than the set.
  KESTAL_TRY_ASSIGN(auto stored, load_subscriptions(*conn, keys_, pairs));
  std::vector<SubEntry> out;
  for (auto& s : stored)
    if (s.entry.active) out.push_back(std::move(s.entry));
  // A Redis set has no order of its own. Sorting by registration time, then name, gives the same
  // list on repeated calls: with equal times, "a" comes before "b".
  std::stable_sort(out.begin(), out.end(), [](const SubEntry& a, const SubEntry& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.subscription_name < b.subscription_name;
  });
  return out;
}

// Collects the ephemeral subscriptions whose owner is not among the live workers, then sends their
// conditional deletions together and counts those that landed.
Result<std::uint64_t> RedisStorage::reap_ephemeral_subscriptions(std::span<const std::string> live_worker_ids) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // With now at 100000 the cutoff is 40000: a created_at of 39999 may go, one of 40000 is kept. A
  // clock below zero counts as zero.
  const std::int64_t cutoff = sat_sub(std::max<std::int64_t>(now_ms(), 0), kEphemeralGraceMs);
  KESTAL_TRY_ASSIGN(auto stored, load_all_subscriptions(*conn, keys_));
  std::vector<ScriptCall> calls;
  for (const auto& s : stored) {
    const auto& owner = s.entry.owner_worker_id;
    // Durable subscriptions outlive their owner: only ephemeral ones go.
    if (s.entry.durable || !owner || s.entry.created_at >= cutoff) continue;
    // An empty list of live workers makes every owner count as gone.
    if (std::find(live_worker_ids.begin(), live_worker_ids.end(), *owner) != live_worker_ids.end()) continue;
    // Removed only as read: a subscription re-registered in between (a new
    // owner, a new registration time) is judged again on the next sweep.
    calls.push_back(subscription_write_call(keys_.subscription(s.entry.topic, s.entry.subscription_name), s.text,
                                            std::nullopt, removal_changes(keys_, s.entry)));
  }
  if (calls.empty()) return 0;
  KESTAL_TRY_ASSIGN(auto replies, eval_each(*conn, sub_write_script(), calls));
  std::uint64_t reaped = 0;
  for (const auto& r : replies) {
    KESTAL_TRY_ASSIGN(const auto n, integer_of(*r));
    // Replies other than 1 are not counted, so a subscription whose document changed since the
    // read does not show up in the total.
    if (n == 1) ++reaped;
  }
  return reaped;
}

Result<std::vector<SubscriptionBacklog>> RedisStorage::topic_backlog_stats() {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  KESTAL_TRY_ASSIGN(auto stored, load_all_subscriptions(*conn, keys_));
  std::vector<SubscriptionBacklog> out;
  // Returns before an empty pipeline would be sent.
  if (stored.empty()) return out;
  const std::int64_t now = now_ms();
  // Per subscription: the three counts and the oldest pending job, all in one round trip.
  std::vector<Command> cmds;
  // Four commands per subscription in a fixed order; the decoding below relies on that order and
  // on the number four.
  cmds.reserve(stored.size() * 4);
  for (const auto& s : stored) {
    const auto& t = s.entry.topic;
    const auto& n = s.entry.subscription_name;
    cmds.push_back({"ZCARD", keys_.subscription_backlog("pending", t, n)});
    cmds.push_back({"SCARD", keys_.subscription_backlog("running", t, n)});
    cmds.push_back({"SCARD", keys_.subscription_backlog("dead", t, n)});
    // The lowest score is the oldest pending job. The answer is its member followed by its score,
    // or an empty list when nothing is pending.
    cmds.push_back({"ZRANGE", keys_.subscription_backlog("pending", t, n), "0", "0", "WITHSCORES"});
  }
  KESTAL_TRY_ASSIGN(auto replies, conn->pipeline(cmds));
  out.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    const SubEntry& e = stored[i].entry;
    SubscriptionBacklog b{e.topic, e.subscription_name, e.task_name, e.queue, e.active, e.durable, 0, 0, 0,
                          std::nullopt};
    // Subscription i owns replies 4*i to 4*i+3; for i = 2 these are 8, 9, 10 and 11.
    KESTAL_TRY_ASSIGN(b.pending, integer_of(*replies[4 * i]));
    KESTAL_TRY_ASSIGN(b.running, integer_of(*replies[4 * i + 1]));
    KESTAL_TRY_ASSIGN(b.dead, integer_of(*replies[4 * i + 2]));
    KESTAL_TRY_ASSIGN(auto oldest, strings_of(*replies[4 * i + 3]));
    // With nothing pending the age stays unset, which differs from an age of zero.
    if (oldest.size() >= 2) {
      // A score is a double; out-of-range values clamp instead of overflowing.
      const double score = std::strtod(oldest[1].c_str(), nullptr);
      // Casting a double outside the int64 range is undefined in C++; 9.2e18 lies just below the
      // limit of about 9.223e18.
      const double clamped = std::clamp(score, -9.2e18, 9.2e18);
      const auto created = static_cast<std::int64_t>(clamped);
      // With now at 5000, a score of 3500 gives an age of 1500, and a score of 6000, ahead of this
      // clock, gives 0.
      b.oldest_pending_age_ms = std::max<std::int64_t>(0, sat_sub(now, created));
    }
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace kestal::storage::redis
