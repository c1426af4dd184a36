#include "kestal/protocol/frame_preamble.hpp"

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
  if (auto open = r.begin_object(); !open) return open;
  bool have_type = false;
  bool have_len = false;
  for (;;) {
    auto key = r.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key == "type") {
      if (have_type) return std::unexpected(r.duplicate_field("type"));
      have_type = true;
      if (auto got = json::read_value(r, p.type); !got) return got;
    } else if (is_length_key(**key)) {
      if (have_len) return std::unexpected(r.duplicate_field(kLengthField));
      have_len = true;
      if (auto got = read_length(r, p); !got) return got;
    } else if (auto skipped = r.skip_value(); !skipped) {
      return std::unexpected(std::move(skipped.error()));
    }
  }
  if (!have_type) return std::unexpected(r.missing_field("type"));
  return {};
}

json::Expected<void> read_array(json::Reader& r, FramePreamble& p) {
  constexpr std::string_view kExpected = "struct FramePreamble with 2 elements";
  if (auto open = r.begin_array(); !open) return open;
  auto first = r.next_element();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(r.invalid_length(0, kExpected));
  if (auto got = json::read_value(r, p.type); !got) return got;
  auto second = r.next_element();
  if (!second) return std::unexpected(std::move(second.error()));
  if (!*second) return {};
  if (auto got = read_length(r, p); !got) return got;
  auto third = r.next_element();
  if (!third) return std::unexpected(std::move(third.error()));
  if (*third) return std::unexpected(r.error("trailing characters"));
  return {};
}

}  // namespace

json::Expected<FramePreamble> decode_frame_preamble(std::string_view line) {
  json::Reader r(line);
  FramePreamble p;
  json::Expected<void> got;
  switch (r.peek()) {
    case json::Reader::Token::Object: got = read_object(r, p); break;
    case json::Reader::Token::Array: got = read_array(r, p); break;
    default: return std::unexpected(r.invalid_type("struct FramePreamble"));
  }
  if (!got) return std::unexpected(std::move(got.error()));
  if (auto end = r.finish(); !end) return std::unexpected(std::move(end.error()));
  return p;
}

}  // namespace kestal::protocol
