// Leases on the message log of a log subscription. Each message's state for
// one subscription lives in the subscription's delivery hash; leasing and
// settling are scripts, so two consumers never hold one message at once and a
// release racing an acknowledgement can never undo it.
#include <hiredis/hiredis.h>

#include <algorithm>

#include "kestal/common/saturating.hpp"
#include "redis_storage.hpp"
#include "pool.hpp"
#include "pubsub_scripts.hpp"
#include "reads.hpp"
#include "streams.hpp"
#include "subscription_docs.hpp"

namespace kestal::storage::redis {

namespace {

// Entries per XRANGE page of a lease walk: at least this many, so that a
// walk past acknowledged entries takes few pages, and at most kMaxLeasePage.
constexpr std::int64_t kMinLeasePage = 64;
constexpr std::int64_t kMaxLeasePage = 1000;

// The state texts that ack_message and nack_message hand to the one settle script; they are part
// of its protocol and cannot be changed on this side alone.
constexpr std::string_view kAcked = "acked";
constexpr std::string_view kReleased = "0";

// The first element of the reply is a status. "none" gives an empty list, "bad" gives an error
// about the subscription document, and otherwise the leased entries follow from the second element
// on.
Result<std::vector<LeasedMessage>> decode_leases(std::string_view topic, const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY || r.elements < 1)
    return std::unexpected(CoreError::redis("the lease script answered something else than a list"));
  KESTAL_TRY_ASSIGN(const auto status, text_of(*r.element[0]));
  std::vector<LeasedMessage> out;
  if (status == "none") return out;
  if (status == "bad") {
    const auto doc = r.elements > 1 ? text_of(*r.element[1]) : Result<std::string>(std::string());
    // The document is parsed again only for its error: a text that does not parse returns here
    // with the parser's own message.
    KESTAL_TRY(parse_subscription(doc ? *doc : std::string()));
    // Reached when the text parses here although the script refused it; the caller still gets an
    // error rather than an empty list.
    return std::unexpected(CoreError::json("subscription document is not a JSON object"));
  }
  // Cannot wrap below zero, as a reply without elements was turned away above.
  out.reserve(r.elements - 1);
  for (std::size_t i = 1; i < r.elements; ++i) {
    const redisReply& e = *r.element[i];
    // Checked before element 2 is read, since a shorter entry would be read past its end.
    if (e.type != REDIS_REPLY_ARRAY || e.elements < 3)
      return std::unexpected(CoreError::redis("a leased entry is not an id, its fields and its lease"));
    KESTAL_TRY_ASSIGN(auto message, decode_topic_message(topic, e));
    KESTAL_TRY_ASSIGN(const auto lease, integer_of(*e.element[2]));
    // Narrowed by clamping, not wrapping: 3000000000 becomes 2147483647, and a negative number
    // becomes 0.
    out.push_back(LeasedMessage{std::move(message), static_cast<std::int32_t>(
                                                        std::clamp<std::int64_t>(lease, 0, INT32_MAX))});
  }
  return out;
}

}  // namespace

Result<std::vector<LeasedMessage>> RedisStorage::lease_topic_messages(std::string_view topic,
                                                                      std::string_view subscription_name,
                                                                      std::int64_t limit, std::int64_t visibility_ms,
                                                                      std::int64_t now) {
  if (limit < 1) return std::vector<LeasedMessage>{};
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // With now at 1000 and a visibility of 30000 the deadline is 31000. A negative visibility counts
  // as zero, and a huge one stops at the int64 limit instead of overflowing.
  const std::int64_t deadline = sat_add(now, std::max<std::int64_t>(visibility_ms, 0));
  // A limit of 10 reads pages of 64, 500 pages of 500, and 5000 pages of 1000. The limit itself
  // goes to the script separately, so a larger page does not lease more messages.
  const std::int64_t page = std::clamp(limit, kMinLeasePage, kMaxLeasePage);
  // Document, stream and delivery hash go to one script because Redis runs a script without other
  // commands in between; separate calls would let two consumers pick the same message.
  KESTAL_TRY_ASSIGN(auto r, eval(*conn, topic_lease_script(),
                                 {keys_.subscription(topic, subscription_name), keys_.topic_stream(topic),
                                  keys_.subscription_deliveries(topic, subscription_name)},
                                 {std::to_string(limit), std::to_string(now), std::to_string(deadline),
                                  std::to_string(page)}));
  return decode_leases(topic, *r);
}

Result<bool> RedisStorage::ack_message(std::string_view topic, std::string_view subscription_name,
                                       std::string_view message_id, std::optional<std::int32_t> lease) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // A missing lease is sent as an empty text, which no lease number can equal. Only the delivery
  // hash is passed, so the subscription's cursor does not move.
  return script_flag(eval(*conn, topic_settle_script(), {keys_.subscription_deliveries(topic, subscription_name)},
                          {std::string(message_id), std::string(kAcked), lease ? std::to_string(*lease) : ""}));
}

Result<bool> RedisStorage::nack_message(std::string_view topic, std::string_view subscription_name,
                                        std::string_view message_id, std::optional<std::int32_t> lease) {
  KESTAL_TRY_ASSIGN(auto conn, pool_->acquire());
  // The same script and lease argument as in ack_message, with the released state in place of the
  // acknowledged one.
  return script_flag(eval(*conn, topic_settle_script(), {keys_.subscription_deliveries(topic, subscription_name)},
                          {std::string(message_id), std::string(kReleased), lease ? std::to_string(*lease) : ""}));
}

}  // namespace kestal::storage::redis
