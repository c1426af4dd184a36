/*
 * Decodes, checks, writes and trims UTF-8 one character at a time. The strict rules sit in decode;
 * is_valid and trim_white_space step by the length it returns and stop at the first malformed
 * sequence. prefix_length does not decode but groups continuation bytes, so it also gets through
 * malformed text.
 */
#include "kestal/common/utf8.hpp"

#include <cstdint>

namespace kestal::utf8 {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// The caller keeps i below text.size(), as text[i] is read unchecked. When a later byte fails, the
// length counts only the bytes accepted before it: E2 82 41 gives 2, so decoding can resume at 41.
Sequence decode(std::string_view text, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(text[i]);
  if (c < 0x80) return Sequence{c, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  // The first continuation byte has a narrower range where the lead alone
  // would allow an overlong form, a surrogate or a value past U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they end in the failure case.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return Sequence{};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return Sequence{kReplacement, k, false};
    const auto b = static_cast<std::uint8_t>(text[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return Sequence{kReplacement, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return Sequence{cp, len, true};
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Sequence s = decode(text, i);
    if (!s.valid) return false;
    i += s.length;
  }
  return true;
}

// Surrogates are not filtered: 0xD800 becomes ED A0 80, which decode refuses.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Sequence s = decode(text, begin);
    if (!s.valid || !is_white_space(s.code_point)) break;
    begin += s.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back up to the lead byte of the last character; a well-formed one is
    // at most four bytes long.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const Sequence s = decode(text, start);
    // The sequence must end exactly at end: a space followed by a stray 80 decodes with length 1,
    // not 2, so trimming stops there.
    if (!s.valid || start + s.length != end || !is_white_space(s.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Gives the byte length of the first `scalars` characters, or the whole size when there are fewer.
// Each step takes one byte and at most three continuation bytes.
std::size_t prefix_length(std::string_view text, std::size_t scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < scalars && i < text.size(); ++n) {
    std::size_t j = i + 1;
    while (j < text.size() && j - i < 4 && is_continuation(static_cast<unsigned char>(text[j]))) ++j;
    i = j;
  }
  return i;
}

}  // namespace kestal::utf8
