/*
 * Trims Unicode white space from both ends of a UTF-8 text and measures a prefix counted in
 * characters. A character's extent is judged by its continuation bytes alone; when trimming,
 * decode then turns those bytes into a code point. Bytes it refuses count as non-space and end the
 * trim.
 */
#include "kestal/rules/utf8.hpp"

#include <cstdint>

namespace kestal {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the well-formed character of `len` bytes at `p`; 0xFFFFFFFF if it is not one.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? p[0] : 0xFFFFFFFFu;
  std::uint32_t cp = 0;
  if (len == 2 && (p[0] & 0xE0) == 0xC0) cp = p[0] & 0x1Fu;
  else if (len == 3 && (p[0] & 0xF0) == 0xE0) cp = p[0] & 0x0Fu;
  else if (len == 4 && (p[0] & 0xF8) == 0xF0) cp = p[0] & 0x07u;
  else return 0xFFFFFFFFu;
  for (std::size_t i = 1; i < len; ++i) {
    if (!is_continuation(p[i])) return 0xFFFFFFFFu;
    // Each continuation byte adds six bits: E3 80 80 goes from 3 to 0xC0 to 0x3000, which is white
    // space.
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  return cp;
}

// Length of the character that starts at `i`.
std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  while (j < s.size() && j - i < 4 && is_continuation(static_cast<unsigned char>(s[j]))) ++j;
  return j - i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = char_length(text, begin);
    if (!is_white_space(decode(reinterpret_cast<const unsigned char*>(text.data() + begin), len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Steps back over at most three continuation bytes to the likely start, without crossing
    // `begin`.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode(reinterpret_cast<const unsigned char*>(text.data() + start), end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Stops at the end of a shorter text. For "a" followed by a two-byte character, 1 gives 1 and 2
// gives 3.
std::size_t utf8_prefix_length(std::string_view text, std::size_t scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < scalars && i < text.size(); ++n) i += char_length(text, i);
  return i;
}

}  // namespace kestal
