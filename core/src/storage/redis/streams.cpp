/*
 * Turns cursors into XRANGE starts and XRANGE replies into messages. Ids are read in two ways:
 * parse_stream_id accepts any text and falls back to 0, while is_stream_id is strict and tells
 * whether a text is a proper id. decode_topic_messages decodes entry by entry through
 * decode_topic_message and passes on the first error.
 */
#include "streams.hpp"

#include <hiredis/hiredis.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace kestal::storage::redis {

namespace {

std::uint64_t part_or_zero(std::string_view p) {
  // from_chars takes no '+', so one is dropped here; a second one makes the part 0.
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (p.empty() || ec != std::errc{} || end != p.data() + p.size()) return 0;
  return v;
}

bool is_u64_digits(std::string_view p) {
  if (p.empty()) return false;
  for (char ch : p)
    if (ch < '0' || ch > '9') return false;
  // Digits alone are not enough: 18446744073709551615 fits, while 18446744073709551616 overflows
  // and is refused.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  return ec == std::errc{} && end == p.data() + p.size();
}

Result<std::string> bulk_text(const redisReply& r) { return text_of(r); }

}  // namespace

StreamId parse_stream_id(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return {part_or_zero(text), 0};
  return {part_or_zero(text.substr(0, dash)), part_or_zero(text.substr(dash + 1))};
}

std::string format_stream_id(StreamId id) { return fmt::format("{}-{}", id.ms, id.seq); }

bool is_stream_id(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return is_u64_digits(text);
  return is_u64_digits(text.substr(0, dash)) && is_u64_digits(text.substr(dash + 1));
}

std::optional<std::string> range_after(const std::optional<std::string>& cursor) {
  if (!cursor) return std::string("-");
  const StreamId id = parse_stream_id(*cursor);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // At the largest id there is nothing left to ask for, so the caller can skip the read.
  if (id.ms == kMax && id.seq == kMax) return std::nullopt;
  // '(' makes the XRANGE start exclusive: cursor "5" gives "(5-0", which leaves out 5-0 and begins
  // with 5-1 if it exists.
  return '(' + format_stream_id(id);
}

std::optional<std::int64_t> decimal_i64(std::string_view text) {
  // from_chars reads a '-' itself but not a '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<TopicMessage> decode_topic_message(std::string_view topic, const redisReply& entry) {
  if (entry.type != REDIS_REPLY_ARRAY || entry.elements < 2)
    return std::unexpected(CoreError::redis("a stream entry is not an id with its fields"));
  TopicMessage m;
  KESTAL_TRY_ASSIGN(m.id, bulk_text(*entry.element[0]));
  m.topic = std::string(topic);
  const redisReply& fields = *entry.element[1];
  if (fields.type != REDIS_REPLY_ARRAY)
    return std::unexpected(CoreError::redis("the fields of a stream entry are not a list"));
  // Names and values alternate in one flat list. Unknown names are ignored, a repeated name keeps
  // its last value, and a name without a value at the end is left out.
  for (std::size_t i = 0; i + 1 < fields.elements; i += 2) {
    KESTAL_TRY_ASSIGN(const std::string name, bulk_text(*fields.element[i]));
    KESTAL_TRY_ASSIGN(std::string value, bulk_text(*fields.element[i + 1]));
    if (name == "payload") {
      m.payload.assign(value.begin(), value.end());
    } else if (name == "created_at") {
      m.created_at = decimal_i64(value).value_or(0);
    } else if (name == "metadata") {
      m.metadata = std::move(value);
    } else if (name == "notes") {
      m.notes = std::move(value);
    } else if (name == "expires_at") {
      // Stays none when unreadable, unlike created_at, so a bad text is not taken for an expiry at
      // time 0.
      m.expires_at = decimal_i64(value);
    }
  }
  return m;
}

Result<std::vector<TopicMessage>> decode_topic_messages(std::string_view topic, const redisReply& entries) {
  KESTAL_TRY(check(entries));
  if (entries.type != REDIS_REPLY_ARRAY) return std::unexpected(CoreError::redis("XRANGE did not answer a list"));
  std::vector<TopicMessage> out;
  out.reserve(entries.elements);
  for (std::size_t i = 0; i < entries.elements; ++i) {
    // One malformed entry fails the whole page rather than being dropped from it.
    KESTAL_TRY_ASSIGN(auto m, decode_topic_message(topic, *entries.element[i]));
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kestal::storage::redis
