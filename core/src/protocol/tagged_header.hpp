// Reading of internally tagged headers: a JSON object whose "type" member names
// the variant, wherever it stands, and whose other members are the variant's
// fields. The tag is checked the moment it is met (so an unknown tag wins over
// a later syntax error); the other members are held as raw text and read as the
// variant's record once the whole object has been read.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"
#include "kestal/common/try.hpp"

namespace kestal::protocol::detail {

struct TaggedHeader {
  std::size_t variant = 0;
  // The other members, in their order, as one JSON object text (or, for the
  // positional form, one array text) for a record reader.
  std::string body;
  bool positional = false;
  // Positional form: the number of values after the tag.
  std::size_t values = 0;
};

// Reads the header value at `r`; afterwards `r` stands past its closing bracket.
// `enum_name` names the message set in the not-an-object error.
json::Expected<TaggedHeader> read_tagged(json::Reader& r, std::string_view enum_name,
                                         std::span<const std::string_view> tags);

// Reads the variant's record `Rec` from the held members and wraps it in the
// message `Msg`. Its errors are placed where the outer reader stands, after
// the header object.
template <class Msg, class Rec, class Shape>
json::Expected<Msg> read_variant(const json::Reader& outer, const TaggedHeader& h, const Shape& shape) {
  // Positional values past the variant's fields are as wrong as missing ones.
  if (h.positional && h.values > Shape::size())
    return std::unexpected(outer.invalid_length(
        h.values, "struct " + std::string(shape.type_name()) + " with " + std::to_string(Shape::size()) +
                      " elements"));
  auto rec = shape.read(h.body);
  if (!rec) return std::unexpected(outer.error(std::move(rec.error().message)));
  return Msg{std::move(*rec)};
}

// Reads a whole header line: the tagged value, the variant's record through
// `decode(tagged)`, then nothing but whitespace up to the end of the line.
template <class Msg, class Decode>
json::Expected<Msg> read_header_line(std::string_view line, std::string_view enum_name,
                                     std::span<const std::string_view> tags, Decode decode) {
  json::Reader r(line);
  KESTAL_TRY_ASSIGN(auto tagged, read_tagged(r, enum_name, tags));
  json::Expected<Msg> msg = decode(r, tagged);
  if (!msg) return msg;
  KESTAL_TRY(r.finish());
  return msg;
}

// Reads a field whose null means the same as its absence (the default value).
struct NullIsDefault {
  template <class T>
  static void write(std::string& out, const T& v) {
    json::write_value(out, v);
  }
  template <class T>
  static json::Expected<void> read(json::Reader& r, T& v) {
    KESTAL_TRY_ASSIGN(auto is_null, r.consume_null());
    if (is_null) {
      v = T{};
      return {};
    }
    return json::read_value(r, v);
  }
};

}  // namespace kestal::protocol::detail
