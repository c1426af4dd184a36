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
                                {"\0"sv, "\\x00"sv}, {"\x9b"sv, "\\x9b"sv}, {"\xc3\xa9"sv, "\xc3\xa9"sv}};
  for (const auto& b : bad) {
    for (std::size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::Message() << "byte " << testing::PrintToString(std::string(b.byte)) << " at " << at);
      const std::string before(at, 'a'), after(19 - at, '~');
      const std::string text = before + std::string(b.byte) + after;
      EXPECT_EQ(fmt::format("{}", escaped(text)), before + std::string(b.shown) + after);
    }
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
