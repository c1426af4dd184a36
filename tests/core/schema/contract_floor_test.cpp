// The contract floor: which stored values let this build in, and the texts of
// the refusals.
#include <gtest/gtest.h>

#include "kestal/schema/status.hpp"

namespace kestal::schema {
namespace {

// The whole message is compared, so the run of spaces after the semicolon counts too and must stay
// as it is.
constexpr const char* kTail = ", which is not a contract level;              set it to a whole number to repair the floor";

// `shown` goes in already quoted and escaped; nothing is added round it here.
std::string refused(const std::string& shown) {
  return "config error: contract:min_sdk holds " + shown + kTail;
}

TEST(ContractFloor, AcceptedValues) {
  // An absent value lets the build in. Signs, leading zeros and surrounding blanks do not change
  // the number: "+2" and "002" both read as 2, the level of this build. The last entry has a
  // no-break space before the 2 and an ideographic space after it.
  const std::optional<std::string> accepted[] = {std::nullopt, "0", "1", "2", "+2", "002", " 2 ", "2\t", "\n1\r",
                                                 "\u00a02\u3000"};
  for (const auto& v : accepted) EXPECT_TRUE(check_contract_floor(v)) << (v ? *v : "<absent>");
}

TEST(ContractFloor, FloorsAboveThisBuild) {
  struct Case {
    const char* value;
    std::uint32_t required;
  };
  // 4294967295 is the largest 32-bit level and is still read as a number; one more, in the next
  // test, is a config error instead.
  const Case cases[] = {{"3", 3}, {"4294967295", 4294967295u}, {" +7", 7}};
  for (const auto& k : cases) {
    auto r = check_contract_floor(std::string(k.value));
    ASSERT_FALSE(r) << k.value;
    // An ASSERT, because the lines below dereference contract_info().
    ASSERT_EQ(r.error().kind(), CoreError::Kind::ContractTooLow);
    EXPECT_EQ(r.error().contract_info()->required, k.required);
    EXPECT_EQ(r.error().contract_info()->spoken, BUILD_CONTRACT_LEVEL);
  }
  EXPECT_EQ(check_contract_floor(std::string("3")).error().message(),
            "storage requires contract 3, but this build speaks contract 2:          upgrade this process, or lower "
            "the floor from one that is already current");
}

TEST(ContractFloor, RefusedValuesShowTheStoredText) {
  struct Case {
    // A std::string rather than a char pointer, so that the entry built with length 5 keeps what
    // follows its zero byte.
    std::string value;
    std::string shown;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"   ", "\"   \""},
      {"+", "\"+\""},
      {"-", "\"-\""},
      {"-1", "\"-1\""},
      {"1.0", "\"1.0\""},
      {"2x", "\"2x\""},
      {"two", "\"two\""},
      {"4294967296", "\"4294967296\""},
      {"++2", "\"++2\""},
      {"1\t2", "\"1\\t2\""},
      {"it's \"2\"\\", "\"it's \\\"2\\\"\\\\\""},
      {std::string("a\0b\n\r", 5), "\"a\\0b\\n\\r\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"e\u0301\u200b", "\"e\\u{301}\\u{200b}\""},
      {"d\u00e9j\u00e0", "\"d\u00e9j\u00e0\""},
      {"\u0663", "\"\u0663\""},  // a digit, but not an ASCII one
  };
  for (const auto& k : cases) {
    auto r = check_contract_floor(k.value);
    ASSERT_FALSE(r) << k.value;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(r.error().message(), refused(k.shown));
  }
}

}  // namespace
}  // namespace kestal::schema
