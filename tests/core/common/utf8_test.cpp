/*
 * Checks the UTF-8 helpers against hand-written byte strings, mostly tables run in a loop.
 * Decoding is tested first, on well-formed and malformed input, and encoding is then checked both
 * against literal bytes and by decoding its output again. Trimming and prefix counting are also
 * given broken sequences, since both must settle on a byte boundary even where the text is not
 * valid UTF-8.
 */
#include "kestal/common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestal::utf8 {
namespace {

struct DecodeCase {
  std::string_view name;
  std::string_view text;
  char32_t code_point;
  // Bytes the sequence takes up. For malformed input it is the run that one replacement covers: E2
  // 80 could still begin a character, so it counts 2, while in E0 80 80 the second byte can never
  // follow E0, so only 1 is taken.
  std::size_t length;
  // Needed beside the code point, because a correctly encoded U+FFFD decodes to the same value as
  // an error.
  bool valid;
};

TEST(Utf8Decode, ReadsOneSequenceOrTheRunOneReplacementStandsFor) {
  const DecodeCase cases[] = {
      {"ascii", "a", U'a', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE2\x80\xA8", 0x2028, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"largest scalar", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"lone continuation", "\x80", kReplacement, 1, false},
      {"overlong two-byte lead", "\xC0\xA0", kReplacement, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", kReplacement, 1, false},
      {"overlong four bytes", "\xF0\x80\x80\x80", kReplacement, 1, false},
      {"surrogate", "\xED\xA0\x80", kReplacement, 1, false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kReplacement, 1, false},
      {"lead past F4", "\xF5\x80\x80\x80", kReplacement, 1, false},
      {"truncated three bytes", "\xE2\x80", kReplacement, 2, false},
      {"truncated four bytes then ascii", "\xF0\x9F\x98" "a", kReplacement, 3, false},
      {"broken second byte", "\xE2" "a", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Sequence s = decode(c.text, 0);
    EXPECT_EQ(s.code_point, c.code_point);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.valid, c.valid);
    // The whole text is valid only if its first sequence is and nothing follows it, which holds
    // for these single-sequence rows.
    EXPECT_EQ(is_valid(c.text), c.valid && c.length == c.text.size());
  }
}

TEST(Utf8Decode, StartsAtTheGivenOffset) {
  // The length counts from the offset, so it is 2 here, not the end position 4.
  const Sequence s = decode("ab\xC3\xA9", 2);
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.code_point, 0xE9u);
  EXPECT_EQ(s.length, 2u);
}

TEST(Utf8Append, EncodesEveryLengthAndRoundTrips) {
  // Values on either side of each change in encoded length: 0x7F takes one byte and 0x80 two,
  // 0xFFFF three and 0x10000 four.
  const char32_t points[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  // U+0000 needs an explicit size, as a view built from the bare literal would stop at the NUL and
  // be empty.
  const std::string_view expected[] = {std::string_view("\0", 1), "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80",
                                       "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF"};
  for (std::size_t i = 0; i < std::size(points); ++i) {
    SCOPED_TRACE(i);
    std::string out;
    append(out, points[i]);
    EXPECT_EQ(out, expected[i]);
    const Sequence s = decode(out, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.code_point, points[i]);
    EXPECT_EQ(s.length, out.size());
  }
}

TEST(Utf8Trim, RemovesUnicodeWhiteSpaceButNotMalformedBytes) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  x  ", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},                          // no-break and ideographic spaces
      {"\xE2\x80\xA8" "a b" "\xE2\x80\xA9", "a b"},            // line and paragraph separators
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // zero-width space is not White_Space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},              // an overlong space is not a space
      {"x \x80", "x \x80"},                                    // stray continuation stays
      {"\xE2\x80 ", "\xE2\x80"},                               // truncated sequence stays, space goes
  };
  for (const auto& c : cases) {
    // Printing the input as a string literal keeps malformed bytes readable in the failure trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim_white_space(c.in), c.out);
  }
}

TEST(Utf8PrefixLength, CountsCharactersWithoutSplittingOne) {
  const struct {
    std::string_view text;
    // An upper limit, not an exact count: asking for 5 of "abc" yields its 3 bytes.
    std::size_t scalars;
    std::size_t bytes;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 5, 3},
      {"\xC3\xA9\xC3\xA9", 1, 2},
      {"\xF0\x9F\x98\x80x", 1, 4},
      {"\x80\x80\x80\x80\x80", 1, 4},  // continuation bytes run at most three past a start
      {"a\x80\x80\x80\x80", 1, 4},
      {"\xE2\x80" "a", 1, 2},          // a byte that does not continue starts the next character
      {"", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(prefix_length(c.text, c.scalars), c.bytes);
  }
}

}  // namespace
}  // namespace kestal::utf8
