/*
 * Checks UTF-8 by measuring one sequence at a time and stopping at the first malformed one.
 */
#include "utf8.hpp"

#include <cstdint>

namespace kestal::protocol::detail {

std::size_t utf8_sequence_at(std::string_view text, std::size_t i, bool& valid) {
  const auto c = static_cast<std::uint8_t>(text[i]);
  valid = true;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // 0x80 to 0xC1 cannot lead: they are continuation bytes or would start overlong two-byte forms.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    valid = false;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) {
      valid = false;
      return k;
    }
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    // Only the second byte has the narrowed range; E0 80 fails at k = 1 and returns 1, while E2 82
    // 41 fails at k = 2 and returns 2.
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      valid = false;
      return k;
    }
  }
  return len;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    bool valid = false;
    i += utf8_sequence_at(text, i, valid);
    if (!valid) return false;
  }
  return true;
}

}  // namespace kestal::protocol::detail
