/*
 * Turns script replies into errors and readable text, and joins script pieces into one text. A
 * script reports a refusal as an ordinary array of tag, key and detail, which key_refusal reads
 * through text_at and maps to a CoreError.
 */
#include "script_replies.hpp"

#include <hiredis/hiredis.h>

#include <fmt/format.h>

namespace kestal::storage::redis {

std::string join_script(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto p : pieces) {
    out.append(p);
    // Adds a newline only where one is lacking: "a" and "b\n" give "a\nb\n", and an empty piece
    // adds nothing.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
  }
  return out;
}

std::string_view text_at(const redisReply& r, std::size_t i) {
  // The bound is tested before the element is read; the view points into the reply and must not
  // outlive it.
  return i < r.elements && r.element[i]->type == REDIS_REPLY_STRING
             ? std::string_view(r.element[i]->str, r.element[i]->len)
             : std::string_view();
}

std::optional<CoreError> key_refusal(const redisReply& r, std::string_view goes_there) {
  // Another shape is no refusal, so the caller gets nullopt and reads the reply itself.
  if (r.type != REDIS_REPLY_ARRAY || r.elements != 3) return std::nullopt;
  const std::string_view tag = text_at(r, 0);
  if (tag == "wrong_type") return wrong_type_refusal(text_at(r, 1), text_at(r, 2), goes_there);
  if (tag == "write_failed")
    return CoreError::redis(
        fmt::format("writing key \"{}\" failed: {}; nothing was stored", text_at(r, 1), text_at(r, 2)));
  return std::nullopt;
}

CoreError wrong_type_refusal(std::string_view key, std::string_view type, std::string_view goes_there) {
  auto e =
      CoreError::redis(fmt::format("key \"{}\" holds a {} where {} go; nothing was stored", key, type, goes_there));
  e.mark_wrong_type_key(std::string(key));
  return e;
}

std::string describe_reply(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_NIL: return "(nil)";
    case REDIS_REPLY_INTEGER: return fmt::format("(integer) {}", r.integer);
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS: return fmt::format("\"{}\"", std::string_view(r.str, r.len));
    case REDIS_REPLY_ERROR: return fmt::format("(error) {}", std::string_view(r.str, r.len));
    case REDIS_REPLY_ARRAY: {
      std::string out = "[";
      for (std::size_t i = 0; i < r.elements; ++i) {
        if (i) out += ", ";
        // Nested arrays recurse: 1 and "a" give [(integer) 1, "a"].
        out += describe_reply(*r.element[i]);
      }
      return out + "]";
    }
    default: return fmt::format("(reply type {})", r.type);
  }
}

}  // namespace kestal::storage::redis
