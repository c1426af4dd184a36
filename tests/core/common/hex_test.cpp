// Hexadecimal digits and %-escapes, as every reader of them takes them.
#include "kestal/common/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal {
namespace {

// Usable where a constant is needed.
static_assert(hex_value('c') == 12 && percent_escape_at("%7e", 0) == 0x7e);

TEST(Hex, DigitsOfEitherCaseAndNothingBesideThem) {
  struct Case {
    char c;
    int value;
  };
  // The ends of each range and the characters just outside them.
  const std::vector<Case> cases = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},  {'7', 7},  {'c', 12},
      {'D', 13},  {'/', -1},  {':', -1},  {'`', -1},    {'g', -1},    {'@', -1},  {'G', -1}, {'\0', -1},
      {' ', -1},  {'%', -1},  {'x', -1},  {'\xff', -1}, {'\x80', -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(hex_value(c.c), c.value);
  }
  int digits = 0;
  for (int b = 0; b < 256; ++b) digits += hex_value(static_cast<char>(b)) >= 0 ? 1 : 0;
  EXPECT_EQ(digits, 22);
}

TEST(Hex, PercentEscapeIsAPercentAndTwoDigits) {
  struct Case {
    std::string text;
    std::size_t at;
    int byte;
  };
  const std::vector<Case> cases = {
      {"%41", 0, 0x41},
      {"%ff", 0, 255},
      {"%FF", 0, 255},
      {"%00", 0, 0},
      {"a%2fb", 1, 0x2f},
      {"%%41", 1, 0x41},
      // No escape starts there.
      {"a%2fb", 0, -1},
      {"%%41", 0, -1},
      {"%4", 0, -1},
      {"%", 0, -1},
      {"", 0, -1},
      {"%g1", 0, -1},
      {"%1g", 0, -1},
      {"% 1", 0, -1},
      {"ab%4", 2, -1},
      {"%41", 1, -1},
      {"%41", 3, -1},
      {"%41", 99, -1},
      {std::string("%\0" "1", 3), 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.at));
    EXPECT_EQ(percent_escape_at(c.text, c.at), c.byte);
  }
}

}  // namespace
}  // namespace kestal
