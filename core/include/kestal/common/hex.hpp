// Hexadecimal digits as the engine's readers take them: JSON's \u escapes,
// the %-escapes of URLs and SQLite URIs, PostgreSQL's hex bytea, id texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestal {

// The value (0-15) of a hexadecimal digit of either case, or -1 for any other
// character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte (0-255) that the escape "%HH" starting at s[at] stands for, or -1
// when none starts there: s[at] is no '%', or fewer than two hex digits follow
// it. What a reader makes of a '%' that starts no escape, or of "%00", is its
// own rule.
constexpr int percent_escape_at(std::string_view s, std::size_t at) {
  if (at >= s.size() || s.size() - at < 3 || s[at] != '%') return -1;
  const int hi = hex_value(s[at + 1]);
  const int lo = hex_value(s[at + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace kestal
