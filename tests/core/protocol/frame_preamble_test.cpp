/*
 * Checks the reduced reading of a header that takes just its type and payload length, whatever the
 * type is.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/protocol/frame_preamble.hpp"

namespace kestal::protocol {
namespace {

TEST(FramePreambleTest, Headers) {
  struct Case {
    std::string header;
    std::optional<FramePreamble> expected;
    std::string error;  // message prefix when refused
  };
  // payload_len, result_len and extra_len are three names for one field, so giving two of them, or
  // one twice, is a duplicate, reported as payload_len whichever was used. A missing or null
  // length gives none, and other members are skipped. The array form may stop after the type but
  // not before it, and a third element is refused as trailing characters.
  const std::vector<Case> cases = {
      {R"({"type":"x","payload_len":3})", FramePreamble{"x", 3}, ""},
      {R"({"extra_len":4,"other":{"a":[1,2]},"type":"x"})", FramePreamble{"x", 4}, ""},
      {R"({"type":"x","result_len":null})", FramePreamble{"x", std::nullopt}, ""},
      {R"({"type":"x"})", FramePreamble{"x", std::nullopt}, ""},
      {R"(["x"])", FramePreamble{"x", std::nullopt}, ""},
      {R"(["x",5])", FramePreamble{"x", 5}, ""},
      {R"({"type":"x","payload_len":1,"extra_len":1})", std::nullopt, "duplicate field `payload_len`"},
      {R"({"type":"x","result_len":1,"result_len":1})", std::nullopt, "duplicate field `payload_len`"},
      {R"({"type":"x","type":"y"})", std::nullopt, "duplicate field `type`"},
      {R"({"payload_len":1})", std::nullopt, "missing field `type`"},
      {R"({"type":1})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"type":"x","payload_len":-1})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"type":"x","payload_len":2.0})", std::nullopt, "invalid type: floating point `2.0`, expected u64"},
      {R"([])", std::nullopt, "invalid length 0, expected struct FramePreamble"},
      {R"(["x",1,2])", std::nullopt, "trailing characters"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct FramePreamble"},
      {R"({"type":"x"} {})", std::nullopt, "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = decode_frame_preamble(c.header);
    // A row without an expected value is a refused one. Its error is compared as a prefix, which
    // leaves the position open.
    if (c.expected) {
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().render().substr(0, c.error.size()), c.error) << got.error().render();
    }
  }
}

}  // namespace
}  // namespace kestal::protocol
