// Topic streams: the order of stream ids, the check of a cursor, and the
// decoding of stream entries into messages.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/storage/topic_store.hpp"

namespace kestal::storage::redis {

// A stream id as two numbers, ordered by ms, then seq.
struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;
  auto operator<=>(const StreamId&) const = default;
};

// Any text read as an id: split at the first '-' (without one, seq is 0);
// each part an unsigned decimal with at most one leading '+'; a part that
// does not read so, or exceeds 2^64 - 1, counts as 0. So "5-x" is 5-0,
// "1-2-3" is 1-0 and "abc" is 0-0.
StreamId parse_stream_id(std::string_view text);
// "ms-seq".
std::string format_stream_id(StreamId id);
// Whether `text` is digits, or digits '-' digits, each part at most 2^64 - 1:
// the only cursors that are stored.
bool is_stream_id(std::string_view text);

// The XRANGE start of the entries strictly after `cursor` ("-" without one);
// none when no id can follow it.
std::optional<std::string> range_after(const std::optional<std::string>& cursor);

// A stream entry reply ([id, [field, value, ...], ...]) as a message of
// `topic`: payload empty when missing; created_at 0 and expires_at none when
// missing or not a decimal integer.
Result<TopicMessage> decode_topic_message(std::string_view topic, const redisReply& entry);
// An XRANGE reply, in stream order.
Result<std::vector<TopicMessage>> decode_topic_messages(std::string_view topic, const redisReply& entries);

// A decimal integer with an optional leading '+' or '-'; none for any other text.
std::optional<std::int64_t> decimal_i64(std::string_view text);

}  // namespace kestal::storage::redis
