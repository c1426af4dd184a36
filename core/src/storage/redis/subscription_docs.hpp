// Subscription documents on the caller's connection: reads, and writes that
// land only over the text they were computed from (with the index changes
// that go with them), so that concurrent changes to one subscription (a
// pause, a cursor move, a re-registration) never overwrite each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/topic_documents.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// Rounds of read, compute and conditional write before a writer gives up.
inline constexpr int kSubscriptionWriteAttempts = 64;

// One stored document: its text as read and the entry it holds.
struct StoredSubscription {
  std::string text;
  SubEntry entry;
};

using SubscriptionName = std::pair<std::string, std::string>;  // (topic, name)

// CoreError::Json when the text does not parse.
Result<SubEntry> parse_subscription(std::string_view text);
Result<std::optional<StoredSubscription>> load_subscription(Connection& c, const Keys& keys, std::string_view topic,
                                                            std::string_view name);
// The documents of `names` that exist, in order, read in one round trip.
Result<std::vector<StoredSubscription>> load_subscriptions(Connection& c, const Keys& keys,
                                                           const std::vector<SubscriptionName>& names);
// Every subscription of the registry set (members it cannot read skipped).
Result<std::vector<StoredSubscription>> load_all_subscriptions(Connection& c, const Keys& keys);

// One change to an index that travels with a document write.
struct IndexChange {
  std::string op;  // "SADD", "SREM" or "DEL"
  std::string key;
  std::string member;
};

// The script call that writes `next` (none: deletes the document) only while
// the document still holds `read` (none: while there is none).
std::pair<std::vector<std::string>, std::vector<std::string>> subscription_write_call(
    const std::string& doc_key, const std::optional<std::string>& read, const std::optional<std::string>& next,
    const std::vector<IndexChange>& changes);
// Runs it; false when the document changed in between.
Result<bool> write_subscription(Connection& c, const std::string& doc_key, const std::optional<std::string>& read,
                                const std::optional<std::string>& next, const std::vector<IndexChange>& changes);

// The error of a writer that lost every round.
CoreError subscription_contended(std::string_view topic, std::string_view name);

}  // namespace kestal::storage::redis
