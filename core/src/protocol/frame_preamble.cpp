/*
 * Pulls just the type and the payload length out of a frame header, which is enough to size the
 * payload without knowing the message's other fields. decode_frame_preamble looks at the first
 * token, hands over to the object or array reader, then requires that no further value follows on
 * the line. Both readers fill the same FramePreamble, and a header without a length leaves
 * payload_len at its initial value.
 */
#include "kestal/protocol/frame_preamble.hpp"

#include "kestal/common/try.hpp"

namespace kestal::protocol {

namespace {

constexpr std::string_view kLengthField = "payload_len";

bool is_length_key(std::string_view key) {
  return key == "payload_len" || key == "result_len" || key == "extra_len";
}

json::Expected<void> read_length(json::Reader& r, FramePreamble& p) {
  return json::read_value(r, p.payload_len);
}

json::Expected<void> read_object(json::Reader& r, FramePreamble& p) {
  KESTAL_TRY(r.begin_object());
  bool have_type = false;
  bool have_len = false;
  for (;;) {
    KESTAL_TRY_ASSIGN(auto key, r.next_key());
    if (!key) break;
    const std::string_view name = *key;
    if (name == "type") {
      if (have_type) return std::unexpected(r.duplicate_field("type"));
      have_type = true;
      KESTAL_TRY(json::read_value(r, p.type));
    } else if (is_length_key(name)) {
      // One flag covers all three spellings: result_len after payload_len is a duplicate, reported
      // under the name payload_len.
      if (have_len) return std::unexpected(r.duplicate_field(kLengthField));
      have_len = true;
      KESTAL_TRY(read_length(r, p));
    } else {
      // Unknown members still have to be consumed to reach the next key.
      KESTAL_TRY(r.skip_value());
    }
  }
  if (!have_type) return std::unexpected(r.missing_field("type"));
  return {};
}

json::Expected<void> read_array(json::Reader& r, FramePreamble& p) {
  constexpr std::string_view kExpected = "struct FramePreamble with 2 elements";
  KESTAL_TRY(r.begin_array());
  KESTAL_TRY_ASSIGN(auto first, r.next_element());
  if (!first) return std::unexpected(r.invalid_length(0, kExpected));
  KESTAL_TRY(json::read_value(r, p.type));
  KESTAL_TRY_ASSIGN(auto second, r.next_element());
  // One element is enough: ["x"] gives type x and no length, while a third element is an error.
  if (!second) return {};
  KESTAL_TRY(read_length(r, p));
  KESTAL_TRY_ASSIGN(auto third, r.next_element());
  if (third) return std::unexpected(r.error("trailing characters"));
  return {};
}

}  // namespace

json::Expected<FramePreamble> decode_frame_preamble(std::string_view line) {
  json::Reader r(line);
  FramePreamble p;
  switch (r.peek()) {
    case json::Reader::Token::Object: KESTAL_TRY(read_object(r, p)); break;
    case json::Reader::Token::Array: KESTAL_TRY(read_array(r, p)); break;
    default: return std::unexpected(r.invalid_type("struct FramePreamble"));
  }
  KESTAL_TRY(r.finish());
  return p;
}

}  // namespace kestal::protocol
