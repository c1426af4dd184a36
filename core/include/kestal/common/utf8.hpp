// UTF-8 over byte strings: decoding one sequence, validation, encoding, and
// the few text helpers built on them. Well-formed means no overlongs, no
// surrogates and nothing past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestal::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One decoded sequence. When `valid` is false, `code_point` is U+FFFD and
// `length` covers the longest well-formed prefix of the sequence (at least
// one byte): the run that one replacement character stands for.
struct Sequence {
  char32_t code_point = kReplacement;
  std::size_t length = 1;
  bool valid = false;
};

// The sequence that starts at `text[i]`; `i` must be below `text.size()`.
Sequence decode(std::string_view text, std::size_t i);

// True when the whole of `text` is well-formed.
bool is_valid(std::string_view text);

// Appends the encoding of `cp`, which must be a scalar value.
void append(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_white_space(char32_t cp);

// `text` without white space at either end. A malformed sequence is not
// white space.
std::string_view trim_white_space(std::string_view text);

// Byte length of the first `scalars` characters of `text`, or `text.size()`
// when it holds no more than that. A byte that does not continue a sequence
// starts a new character, so invalid input is still cut at a byte boundary
// that never splits a well-formed character.
std::size_t prefix_length(std::string_view text, std::size_t scalars);

}  // namespace kestal::utf8
