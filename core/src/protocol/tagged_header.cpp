/*
 * Splits a tagged header into the variant it names and the JSON text of its remaining values.
 * read_tagged picks the object or array reader by the first token; both resolve the tag through
 * read_tag and rebuild the rest as a body in the same bracket form. Since the tag is dropped from
 * the body, a record reader sees just the values that came beside it.
 */
#include "tagged_header.hpp"

#include <algorithm>

#include "kestal/common/try.hpp"

namespace kestal::protocol::detail {

namespace {

constexpr std::string_view kTagKey = "type";

// The index returned is a position in tags, so callers must list tags in the order of their
// variants.
json::Expected<std::size_t> read_tag(json::Reader& r, std::span<const std::string_view> tags) {
  KESTAL_TRY_ASSIGN(auto name, r.read_string("variant identifier"));
  auto it = std::find(tags.begin(), tags.end(), name);
  if (it == tags.end()) return std::unexpected(r.unknown_variant(name, tags));
  return static_cast<std::size_t>(it - tags.begin());
}

// {"a":1,"type":"job","b":2} gives the body {"a":1,"b":2}.
json::Expected<TaggedHeader> read_object_form(json::Reader& r, std::span<const std::string_view> tags) {
  KESTAL_TRY(r.begin_object());
  TaggedHeader h;
  bool have_tag = false;
  h.body.push_back('{');
  for (;;) {
    KESTAL_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    if (*key == kTagKey) {
      if (have_tag) return std::unexpected(r.duplicate_field(kTagKey));
      KESTAL_TRY_ASSIGN(auto tag, read_tag(r, tags));
      h.variant = tag;
      have_tag = true;
      continue;
    }
    KESTAL_TRY_ASSIGN(auto raw, r.skip_value());
    // The body holds only its opening bracket until a member has been copied, so size 1 means no
    // comma is due.
    if (h.body.size() > 1) h.body.push_back(',');
    json::write_string(h.body, *key);
    h.body.push_back(':');
    h.body.append(raw);
  }
  if (!have_tag) return std::unexpected(r.missing_field(kTagKey));
  h.body.push_back('}');
  return h;
}

// Here the tag must come first: ["cancel","j1"] gives the body ["j1"] and values 1.
json::Expected<TaggedHeader> read_array_form(json::Reader& r, std::string_view expected,
                                             std::span<const std::string_view> tags) {
  KESTAL_TRY(r.begin_array());
  KESTAL_TRY_ASSIGN(auto first, r.next_element());
  if (!first) return std::unexpected(r.invalid_length(0, expected));
  KESTAL_TRY_ASSIGN(auto tag, read_tag(r, tags));
  TaggedHeader h;
  h.variant = tag;
  h.positional = true;
  h.body.push_back('[');
  for (;;) {
    KESTAL_TRY_ASSIGN(auto more, r.next_element());
    if (!more) break;
    KESTAL_TRY_ASSIGN(auto raw, r.skip_value());
    if (h.body.size() > 1) h.body.push_back(',');
    h.body.append(raw);
    ++h.values;
  }
  h.body.push_back(']');
  return h;
}

}  // namespace

json::Expected<TaggedHeader> read_tagged(json::Reader& r, std::string_view enum_name,
                                         std::span<const std::string_view> tags) {
  const std::string expected = "internally tagged enum " + std::string(enum_name);
  switch (r.peek()) {
    case json::Reader::Token::Object:
      return read_object_form(r, tags);
    case json::Reader::Token::Array:
      return read_array_form(r, expected, tags);
    default:
      return std::unexpected(r.invalid_type(expected));
  }
}

}  // namespace kestal::protocol::detail
