/*
 * Loads subscription documents and writes them back through a script. Each loaded document keeps
 * its exact text beside the parsed entry, so that the text can go along as `read` when
 * write_subscription replaces it. Loading all of them goes from the member set to names, then to
 * one batch read of the documents.
 */
#include "subscription_docs.hpp"

#include <fmt/format.h>

#include "kestal/common/json.hpp"
#include "pubsub_scripts.hpp"
#include "reads.hpp"

namespace kestal::storage::redis {

Result<SubEntry> parse_subscription(std::string_view text) {
  auto s = SubEntry::deserialize(text);
  if (!s) return std::unexpected(json::into_core_error(s.error()));
  return std::move(*s);
}

Result<std::optional<StoredSubscription>> load_subscription(Connection& c, const Keys& keys, std::string_view topic,
                                                            std::string_view name) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"GET", keys.subscription(topic, name)}));
  KESTAL_TRY_ASSIGN(auto text, optional_text_of(*r));
  // An absent document is an empty result, not an error; a document that does not parse is one.
  if (!text) return std::optional<StoredSubscription>{};
  KESTAL_TRY_ASSIGN(auto entry, parse_subscription(*text));
  return std::optional<StoredSubscription>(StoredSubscription{std::move(*text), std::move(entry)});
}

Result<std::vector<StoredSubscription>> load_subscriptions(Connection& c, const Keys& keys,
                                                           const std::vector<SubscriptionName>& names) {
  std::vector<StoredSubscription> out;
  if (names.empty()) return out;
  std::vector<std::string> doc_keys;
  doc_keys.reserve(names.size());
  for (const auto& [topic, name] : names) doc_keys.push_back(keys.subscription(topic, name));
  KESTAL_TRY_ASSIGN(auto docs, read_values(c, doc_keys));
  out.reserve(docs.size());
  for (auto& d : docs) {
    // A name whose document is absent is skipped, so the result can be shorter than `names` and
    // must not be matched to it by index: three names with the second missing give two entries.
    if (!d) continue;
    KESTAL_TRY_ASSIGN(auto entry, parse_subscription(*d));
    out.push_back(StoredSubscription{std::move(*d), std::move(entry)});
  }
  return out;
}

Result<std::vector<StoredSubscription>> load_all_subscriptions(Connection& c, const Keys& keys) {
  KESTAL_TRY_ASSIGN(auto r, c.run({"SMEMBERS", keys.subscriptions_all()}));
  KESTAL_TRY_ASSIGN(auto members, strings_of(*r));
  std::vector<SubscriptionName> names;
  names.reserve(members.size());
  for (const auto& m : members)
    if (auto pair = parse_subscription_member(m)) names.push_back(std::move(*pair));
  return load_subscriptions(c, keys, names);
}

// Lays out KEYS and ARGV for the write script: the document, then one key per change; three fixed
// arguments, then op and member per change. Change n, from 1, is at KEYS[n + 1], ARGV[2n + 2] and
// ARGV[2n + 3], so two changes make three keys and seven arguments.
std::pair<std::vector<std::string>, std::vector<std::string>> subscription_write_call(
    const std::string& doc_key, const std::optional<std::string>& read, const std::optional<std::string>& next,
    const std::vector<IndexChange>& changes) {
  std::vector<std::string> keys{doc_key};
  // The flag tells a document read as absent from one read with an empty text.
  std::vector<std::string> args{read ? "1" : "0", read.value_or(""), next.value_or("")};
  for (const auto& ch : changes) {
    keys.push_back(ch.key);
    args.push_back(ch.op);
    args.push_back(ch.member);
  }
  return {std::move(keys), std::move(args)};
}

Result<bool> write_subscription(Connection& c, const std::string& doc_key, const std::optional<std::string>& read,
                                const std::optional<std::string>& next, const std::vector<IndexChange>& changes) {
  auto [keys, args] = subscription_write_call(doc_key, read, next, changes);
  return script_flag(eval(c, sub_write_script(), keys, args));
}

// The message quotes kSubscriptionWriteAttempts, so a loop that ends with this error must be
// bounded by the same constant.
CoreError subscription_contended(std::string_view topic, std::string_view name) {
  return CoreError::redis(fmt::format("subscription {}/{} kept changing under {} attempts to write it", topic, name,
                                      kSubscriptionWriteAttempts));
}

}  // namespace kestal::storage::redis
