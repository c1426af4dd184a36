/*
 * Checks how a text such as "100/m" becomes a count and a per-second refill, and which texts are
 * refused. One table drives a single loop through parse_rate.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestal/rules/rate.hpp"

namespace kestal {
namespace {

struct RateCase {
  std::string text;
  // Empty when the text must be refused.
  std::optional<Rate> expected;
};

TEST(ParseRateTest, TextsAndNonRates) {
  // The refill is the count divided by the unit's seconds, so "1.5/h" gives 1.5 / 3600. Units are
  // matched in lower case from a fixed set of spellings: "minute" passes, "minutes" does not.
  // Counts are plain decimals, so "1e3" is refused though finite, and "-0" though it equals zero.
  // The 400 nines are all digits but exceed the range of a double.
  const std::vector<RateCase> cases = {
      {"100/m", Rate{100, 100.0 / 60}},
      {" 5 / sec ", Rate{5, 5}},
      {"1.5/h", Rate{1.5, 1.5 / 3600}},
      {"0/s", Rate{0, 0}},
      {"10/second", Rate{10, 10}},
      {"10/min", Rate{10, 10.0 / 60}},
      {"10/minute", Rate{10, 10.0 / 60}},
      {"7/hr", Rate{7, 7.0 / 3600}},
      {"7/hour", Rate{7, 7.0 / 3600}},
      {"+2/s", Rate{2, 2}},
      {".5/s", Rate{0.5, 0.5}},
      // Unicode white space (no-break space, ideographic space) is trimmed
      {"\u00a03\u3000/\u2003s\u00a0", Rate{3, 3}},
      {"\t4\n/\r\nm", Rate{4, 4.0 / 60}},
      // not rates
      {"10", std::nullopt},
      {"10/", std::nullopt},
      {"/m", std::nullopt},
      {"10/m/s", std::nullopt},
      {"10/M", std::nullopt},
      {"10/minutes", std::nullopt},
      {"10/Sec", std::nullopt},
      {"ten/s", std::nullopt},
      {"1 0/s", std::nullopt},
      {"1..0/s", std::nullopt},
      {"./s", std::nullopt},
      {"+/s", std::nullopt},
      // non-finite and negative counts would make a bucket that never
      // refills or refills without end
      {"nan/s", std::nullopt},
      {"NaN/s", std::nullopt},
      {"inf/s", std::nullopt},
      {"infinity/m", std::nullopt},
      {"-5/s", std::nullopt},
      {"-0/s", std::nullopt},
      {"1e999/s", std::nullopt},
      {"1e3/s", std::nullopt},
      {"0x10/s", std::nullopt},
      {std::string(400, '9') + "/s", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_rate(c.text);
    // Once this holds, both sides are present or both absent, so the check on got alone also
    // guards c.expected below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "'" << c.text << "'";
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->count, c.expected->count) << c.text;
    EXPECT_DOUBLE_EQ(got->per_second, c.expected->per_second) << c.text;
  }
}

}  // namespace
}  // namespace kestal
