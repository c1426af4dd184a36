/*
 * Pins base64_encode and base64_decode to the standard alphabet with padding. One test compares
 * fixed pairs in both directions and then makes round trips; the other feeds malformed text and
 * checks how each error begins.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestal/common/base64.hpp"

namespace kestal {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Base64Test, EncodesAndDecodesStandardPaddedText) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // For 'f' (0x66) the first six bits, 011001, give 25 or 'Z'; the remaining 10 is filled up to
  // 100000, 32 or 'g', and "==" completes the group of four.
  const std::vector<Case> cases = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
      {{'h', 'i'}, "aGk="},
      {{0xFB, 0xFF}, "+/8="},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "////////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  // every byte value survives a round trip at every alignment
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // Lengths 256, 255 and 254 leave 1, 0 and 2 bytes over after groups of three, so the texts end
  // in "==", no padding and "=".
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const Bytes part(all.begin(), all.end() - static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(base64_decode(base64_encode(part)).value(), part);
  }
}

TEST(Base64Test, StrictDecoderRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // Offsets count from zero and symbols are byte values: 61 is '=', 45 is '-'. In "Zh==" the 'h'
  // is 33, or 100001, whose low four bits belong to no byte and are not zero.
  const std::vector<Case> cases = {
      {"aGk", "Invalid input length: 3"},
      {"a", "Invalid input length: 1"},
      {"aGkaa", "Invalid input length: 5"},
      {"aG=k", "Invalid symbol 61, offset 2."},
      {"a*k=", "Invalid symbol 42, offset 1."},
      {"aGk =", "Invalid symbol 32, offset 3."},
      {"Zg-_", "Invalid symbol 45, offset 2."},
      {"a===", "Invalid padding"},
      {"====", "Invalid padding"},
      {"Zm9v====", "Invalid padding"},
      {"Zm9v=", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},
      {"Zg=\n", "Invalid symbol 61, offset 2."},
      {"Zg==\n", "Invalid symbol 61, offset 2."},
      {"Zg\n=", "Invalid symbol 10, offset 2."},
      // spare low bits of the last symbol must be zero
      {"Zh==", "Invalid last symbol "},
      {"Zm9=", "Invalid last symbol "},
      {"aGl=", "Invalid last symbol "},
  };
  for (const auto& c : cases) {
    auto got = base64_decode(c.text);
    // Must stop the test here, because error() may only be read when there is no value.
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.text << " -> " << got.error();
  }
}

}  // namespace
}  // namespace kestal
