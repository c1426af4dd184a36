#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/protocol/log_text.hpp"

namespace kestal::protocol {
namespace {

TEST(LossyUtf8Test, IllFormedRunsBecomeOneReplacementEach) {
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xC3", R},                          // truncated at the end
      {"\xE2\x82", R},                      // one run for the well-formed prefix
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                  // overlong lead: each byte on its own
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lossy_utf8(as_bytes(in)), out);
  }
}

}  // namespace
}  // namespace kestal::protocol
