#include "kestal/common/log_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/log.hpp"

namespace kestal {
namespace {

using namespace std::string_view_literals;

TEST(LogTextTest, ControlCharactersAreWrittenEscaped) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"empty", ""sv, ""sv},
      {"plain name", "images.resize"sv, "images.resize"sv},
      {"forged line and colour", "evil\nCRITICAL forged line\x1b[31m"sv, "evil\\nCRITICAL forged line\\x1b[31m"sv},
      {"named escapes", "a\tb\rc\n"sv, "a\\tb\\rc\\n"sv},
      {"NUL", "a\0b"sv, "a\\x00b"sv},
      {"last C0 and DEL", "\x1f\x7f"sv, "\\x1f\\x7f"sv},
      {"first printable and last printable ASCII", " ~"sv, " ~"sv},
      {"backslash stays one", "C:\\new\\x41"sv, "C:\\new\\x41"sv},
      {"two-byte letter", "caf\xc3\xa9"sv, "caf\xc3\xa9"sv},
      {"letter whose second byte is 0x9B", "\xc4\x9b"sv, "\xc4\x9b"sv},
      {"C1 NEL", "a\xc2\x85z"sv, "a\\x85z"sv},
      {"C1 CSI", "\xc2\x9b" "31m"sv, "\\x9b" "31m"sv},
      {"no-break space is not a control", "\xc2\xa0"sv, "\xc2\xa0"sv},
      {"line separator", "a\xe2\x80\xa8" "FORGED line"sv, "a\\u2028FORGED line"sv},
      {"paragraph separator", "a\xe2\x80\xa9" "FORGED paragraph"sv, "a\\u2029FORGED paragraph"sv},
      {"the characters beside the separators stay", "\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xaf"sv,
       "\xe2\x80\xa7\xe2\x80\xaa\xe2\x80\xaf"sv},
      {"a separator cut off", "a\xe2\x80"sv, "a\\xe2\\x80"sv},
      {"four-byte character", "\xf0\x9f\x93\xa6 box"sv, "\xf0\x9f\x93\xa6 box"sv},
      {"lone CSI byte", "\x9b" "31m"sv, "\\x9b" "31m"sv},
      {"cut-off sequence at the end", "ok\xe2\x82"sv, "ok\\xe2\\x82"sv},
      {"overlong slash", "\xc0\xaf"sv, "\\xc0\\xaf"sv},
      {"control after a long clean run", "queue-with-a-long-clean-name\x07"sv, "queue-with-a-long-clean-name\\x07"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmt::format("{}", escaped(c.text)), c.shown);
  }
}

// Plain ASCII is passed over a word at a time: a character to escape is
// found wherever it sits in a word, and every printable byte passes in any
// position.
TEST(LogTextTest, EveryPositionOfALongTextIsLookedAt) {
  std::string printable;
  for (char c = 0x20; c < 0x7f; ++c) printable += c;
  EXPECT_EQ(fmt::format("{}", escaped(printable)), printable);
  struct Bad {
    std::string_view byte;
    std::string_view shown;
  };
  const std::vector<Bad> bad = {{"\n"sv, "\\n"sv},   {"\x1f"sv, "\\x1f"sv}, {"\x7f"sv, "\\x7f"sv},
                                {"\0"sv, "\\x00"sv}, {"\x9b"sv, "\\x9b"sv}, {"\xc3\xa9"sv, "\xc3\xa9"sv},
                                {"\xe2\x80\xa8"sv, "\\u2028"sv}, {"\xe2\x80\xa9"sv, "\\u2029"sv}};
  for (const auto& b : bad) {
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << ::testing::PrintToString(std::string(b.byte)) << " at " << at);
      const std::string before(at, 'a'), after(19 - at, '~');
      const std::string text = before + std::string(b.byte) + after;
      EXPECT_EQ(fmt::format("{}", escaped(text)), before + std::string(b.shown) + after);
    }
  }
}

// A text laid out by the engine keeps its line feeds and nothing else: a
// carriage return, a form feed, NEL, LINE SEPARATOR or PARAGRAPH SEPARATOR
// would each still break or rewrite a line. The same text escaped whole is one line.
TEST(LogTextTest, KeepingLinesLeavesOnlyTheLineFeeds) {
  struct Case {
    std::string_view what;
    std::string_view text;
    std::string_view kept;
  };
  const std::vector<Case> cases = {
      {"empty", ""sv, ""sv},
      {"lines of a traceback", "Traceback (most recent call last):\n  File \"t.py\", line 1\nValueError: x\n"sv,
       "Traceback (most recent call last):\n  File \"t.py\", line 1\nValueError: x\n"sv},
      {"line feeds only", "\n\n"sv, "\n\n"sv},
      {"carriage return before a line feed", "a\r\nb"sv, "a\\r\nb"sv},
      {"tab, vertical tab, form feed", "\ta\x0b\x0c"sv, "\\ta\\x0b\\x0c"sv},
      {"escape sequence and DEL", "x\x1b[2J\x7f\n"sv, "x\\x1b[2J\\x7f\n"sv},
      {"NUL", "a\0\nb"sv, "a\\x00\nb"sv},
      {"C1 NEL and CSI", "a\xc2\x85" "b\xc2\x9b\n"sv, "a\\x85b\\x9b\n"sv},
      {"line and paragraph separators", "a\xe2\x80\xa8\nb\xe2\x80\xa9"sv, "a\\u2028\nb\\u2029"sv},
      {"bytes that are not UTF-8", "\xed\xb2\x80\n\x80"sv, "\\xed\\xb2\\x80\n\\x80"sv},
      {"letters stay", "caf\xc3\xa9\n\xf0\x9f\x93\xa6"sv, "caf\xc3\xa9\n\xf0\x9f\x93\xa6"sv},
      {"a line feed after a long clean run", "a-long-clean-line-of-text\nnext"sv, "a-long-clean-line-of-text\nnext"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(fmt::format("{}", escaped_keeping_lines(c.text)), c.kept);
    // Escaped whole, the same text is one line, and escaping it again
    // changes nothing: a text put in escaped can pass through either again.
    const std::string whole = escaped_text(c.text);
    EXPECT_EQ(whole, fmt::format("{}", escaped(c.text)));
    EXPECT_EQ(whole.find('\n'), std::string::npos);
    EXPECT_EQ(escaped_text(whole), whole);
    EXPECT_EQ(fmt::format("{}", escaped_keeping_lines(whole)), whole);
  }
}

TEST(LogTextTest, OnlyTheCallersPiecesOfARecordAreEscaped) {
  std::vector<std::string> seen;
  set_log_sink([&](const LogRecord& r) { seen.emplace_back(r.message); }, LogLevel::Info);
  KESTAL_INFO("kestal_core::test", "[kestal] Task {}[{}] failed: {}", escaped("evil\nCRITICAL x"), escaped("id\x1b"),
              "Traceback\n  line");
  set_log_sink({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "[kestal] Task evil\\nCRITICAL x[id\\x1b] failed: Traceback\n  line");
}

}  // namespace
}  // namespace kestal
