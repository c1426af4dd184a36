// Documents a reader must refuse: each refusal starts with the expected text
// and names the position where reading stopped.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestal::testing {

struct RefusedDocument {
  std::string text;
  std::string error_prefix;
};

// `Doc::deserialize(text)` fails for every case.
template <class Doc>
void expect_refused(const std::vector<RefusedDocument>& cases) {
  for (const auto& c : cases) {
    auto got = Doc::deserialize(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    const std::string msg = got.error().render();
    EXPECT_EQ(msg.substr(0, c.error_prefix.size()), c.error_prefix) << c.text << " -> " << msg;
    EXPECT_NE(msg.find(" at line 1 column "), std::string::npos) << msg;
  }
}

}  // namespace kestal::testing
