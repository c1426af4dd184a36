#include "kestal/common/log_text.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kestal/common/utf8.hpp"

namespace kestal {

namespace {

constexpr std::size_t kNone = std::string_view::npos;

// LINE SEPARATOR and PARAGRAPH SEPARATOR: no controls, but log viewers,
// editors and Python's str.splitlines break a line there.
constexpr bool is_line_separator(char32_t cp) noexcept { return cp == 0x2028 || cp == 0x2029; }

// Whether any of the eight bytes in `w` is below 0x20, DEL or above 0x7F.
// A byte under a byte that is may be reported too (a borrow): the caller
// looks at the eight bytes one by one then.
constexpr bool any_to_look_at(std::uint64_t w) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t below_space = (w - 0x20 * kOnes) & ~w;
  const std::uint64_t del = ((w ^ (0x7F * kOnes)) - kOnes) & ~(w ^ (0x7F * kOnes));
  return ((below_space | del | w) & kHigh) != 0;
}

// Where the first character that is written escaped starts, or kNone. Plain
// ASCII, the common case, is passed over eight bytes at a time; a line feed
// is passed over too when `keep_line_feeds`.
std::size_t first_to_escape(std::string_view s, bool keep_line_feeds) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (any_to_look_at(w)) break;
  }
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7f) || (c == '\n' && keep_line_feeds)) {
      ++i;
      continue;
    }
    if (c < 0x80) return i;  // C0 or DEL
    const utf8::Sequence seq = utf8::decode(s, i);
    // Malformed, a C1 control or a line separator.
    if (!seq.valid || seq.code_point < 0xA0 || is_line_separator(seq.code_point)) return i;
    i += seq.length;
  }
  return kNone;
}

void append_hex(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// `s` with every character from `from` on that needs it escaped.
std::string escape_from(std::string_view s, std::size_t from, bool keep_line_feeds) {
  std::string out;
  out.reserve(s.size() + 8);
  out.append(s.substr(0, from));
  for (std::size_t i = from; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= 0x20 && c < 0x7f) || (c == '\n' && keep_line_feeds)) {
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x80) {
      if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else append_hex(out, c);
      ++i;
    } else {
      const utf8::Sequence seq = utf8::decode(s, i);
      if (!seq.valid) {
        for (std::size_t k = 0; k < seq.length; ++k) append_hex(out, static_cast<unsigned char>(s[i + k]));
      } else if (seq.code_point < 0xA0) {
        append_hex(out, static_cast<unsigned>(seq.code_point));
      } else if (is_line_separator(seq.code_point)) {
        out += seq.code_point == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, seq.length));
      }
      i += seq.length;
    }
  }
  return out;
}

}  // namespace

std::string escaped_text(std::string_view text) {
  const std::size_t from = first_to_escape(text, false);
  if (from == kNone) return std::string(text);
  return escape_from(text, from, false);
}

}  // namespace kestal

fmt::format_context::iterator fmt::formatter<kestal::EscapedText>::format(kestal::EscapedText t,
                                                                         fmt::format_context& ctx) const {
  const std::size_t from = kestal::first_to_escape(t.text, t.keep_line_feeds);
  if (from == kestal::kNone) return fmt::format_to(ctx.out(), "{}", t.text);
  return fmt::format_to(ctx.out(), "{}", kestal::escape_from(t.text, from, t.keep_line_feeds));
}
