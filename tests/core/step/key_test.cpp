/*
 * Drives the step key and limit functions through tables of inputs and exact expected messages. A
 * row with an empty expected message must succeed; the others must fail with that text, so
 * rewording a message breaks the row that quotes it. The calls share no state: running counts and
 * byte totals are passed in as arguments, which lets a row start right at a boundary.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/step/key.hpp"
#include "kestal/step/limits.hpp"

namespace kestal {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The ellipsis appears when something was cut: 48 characters come back unchanged, while 49 become
// 48 plus the ellipsis. The emoji row has 49 four-byte characters, so a cut made by bytes would
// show up there as well.
TEST(StepKeyTest, PreviewCutsAfter48Characters) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {repeat("a", 48), repeat("a", 48)},
      {repeat("a", 49), repeat("a", 48) + ellipsis},
      {repeat("a", 60), repeat("a", 48) + ellipsis},
      // characters, not bytes: 60 two-byte characters keep 48 of them
      {repeat("\u00e9", 60), repeat("\u00e9", 48) + ellipsis},
      {repeat("\u00e9", 48), repeat("\u00e9", 48)},
      {repeat("\U0001F600", 49), repeat("\U0001F600", 48) + ellipsis},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_step_name(c.text), c.expected) << c.text;
}

// The name limit counts bytes although the preview counts characters, so 60 two-byte characters
// (120 bytes) pass the 128 byte limit. A key may hold ':' and '#' because a name may not: in
// "charge:x:y#z" the first ':' still ends the name. For "a:b#c" the message names '#', so that
// separator is looked for before ':'.
TEST(StepKeyTest, NameAndKeyRules) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name;
    std::optional<std::string> key;  // nothing: validate the name alone
    // Compared for rows that have a key and no error. The "" in the name-only rows is not read,
    // since a valid name yields nothing to compare.
    std::optional<std::string> result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"charge", "order-17", "charge:order-17", ""},
      {"charge", "x:y#z", "charge:x:y#z", ""},
      {"charge", repeat("k", 256), "charge:" + repeat("k", 256), ""},
      {repeat("n", 128), std::nullopt, "", ""},
      {repeat("\u00e9", 60), std::nullopt, "", ""},
      {"", std::nullopt, std::nullopt, "a step name must not be empty"},
      {"", "k", std::nullopt, "a step name must not be empty"},
      {repeat("n", 129), std::nullopt, std::nullopt,
       "step name '" + repeat("n", 48) + ellipsis + "' is 129 bytes, over the 128 byte limit"},
      // the length is checked before the separators
      {repeat("#", 129), std::nullopt, std::nullopt,
       "step name '" + repeat("#", 48) + ellipsis + "' is 129 bytes, over the 128 byte limit"},
      {"a:b", std::nullopt, std::nullopt, "step name 'a:b' contains ':', which separates a name from its key"},
      {"a#b", std::nullopt, std::nullopt, "step name 'a#b' contains '#', which separates a name from its key"},
      {"a:b#c", std::nullopt, std::nullopt, "step name 'a:b#c' contains '#', which separates a name from its key"},
      {"a:b", "k", std::nullopt, "step name 'a:b' contains ':', which separates a name from its key"},
      {"charge", "", std::nullopt, "step 'charge' was given an empty key; omit the key to number it by occurrence"},
      {"charge", repeat("k", 257), std::nullopt,
       "key '" + repeat("k", 48) + ellipsis + "' of step 'charge' is 257 bytes, over the 256 byte limit"},
  };
  for (const auto& c : cases) {
    if (c.key) {
      auto got = derive_key(c.name, *c.key);
      if (c.error.empty()) {
        ASSERT_OK(got);
        EXPECT_EQ(*got, *c.result);
      } else {
        // Has to stop the test here, because error() may not be read from a result that holds a
        // value.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().kind(), CoreError::Kind::Config);
        EXPECT_EQ(got.error().text(), c.error);
      }
    } else {
      auto got = validate_step_name(c.name);
      if (c.error.empty()) {
        EXPECT_OK(got);
      } else {
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
  }
}

// count and total describe the job before the step under test, and bytes is the size of the new
// result. Sleep rows do not pass bytes on, since a sleep stores no result.
struct LimitCase {
  const char* what;
  bool sleep;
  std::uint64_t count;
  std::uint64_t total;
  std::uint64_t bytes;
  StepLimits limits;
  std::string expected;  // empty: passes
};

// The order is step bytes, count, then total. With 1000 steps, 4194304 bytes and a 300000 byte
// result all three are broken and step bytes is reported; with a 1 byte result the count (1001 >
// 1000) wins over the total. Reaching a limit exactly passes.
TEST(StepLimitsTest, ChecksInOrderWithCaps) {
  const StepLimits def;
  // Configured limits above the built-in caps are cut down to them, so these rows fail at 1048576
  // step bytes, 67108864 total bytes and 100000 steps, not at the values given here.
  const StepLimits huge{10 * 1048576ULL, 1ULL << 40, 1ULL << 40};
  const std::string key = "upload#3";
  const std::vector<LimitCase> cases = {
      {"step bytes at the limit", false, 0, 0, 262144, def, ""},
      {"step bytes over", false, 0, 0, 262145, def, "step 'upload#3' exceeds the step bytes limit: 262145 > 262144"},
      {"default message", false, 0, 0, 300000, def, "step 'upload#3' exceeds the step bytes limit: 300000 > 262144"},
      {"step bytes first", false, 1000, 4194304, 300000, def, "step 'upload#3' exceeds the step bytes limit: 300000 > 262144"},
      {"count before total", false, 1000, 4194304, 1, def, "step 'upload#3' exceeds the step count limit: 1001 > 1000"},
      {"total over", false, 5, 4194304, 1, def, "step 'upload#3' exceeds the total bytes limit: 4194305 > 4194304"},
      {"total exactly full, empty result", false, 5, 4194304, 0, def, ""},
      {"caps apply: step bytes", false, 0, 0, 1048577, huge, "step 'upload#3' exceeds the step bytes limit: 1048577 > 1048576"},
      {"caps apply: count", false, 100000, 0, 0, huge, "step 'upload#3' exceeds the step count limit: 100001 > 100000"},
      {"caps apply: total", false, 0, 67108864, 1, huge, "step 'upload#3' exceeds the total bytes limit: 67108865 > 67108864"},
      {"sleep with total full", true, 5, 4194304, 0, def, ""},
      {"sleep count", true, 1000, 0, 0, def, "step 'upload#3' exceeds the step count limit: 1001 > 1000"},
      {"sleep total over", true, 5, 4194305, 0, def, "step 'upload#3' exceeds the total bytes limit: 4194305 > 4194304"},
      {"sleep count before total", true, 1000, 4194305, 0, def, "step 'upload#3' exceeds the step count limit: 1001 > 1000"},
      {"zero count limit", true, 0, 0, 0, StepLimits{1, 1, 0}, "step 'upload#3' exceeds the step count limit: 1 > 0"},
  };
  for (const auto& c : cases) {
    auto got = c.sleep ? check_sleep_step(c.count, c.total, key, c.limits)
                       : check_run_step(c.count, c.total, c.bytes, key, c.limits);
    if (c.expected.empty()) {
      EXPECT_OK(got) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().kind(), CoreError::Kind::StepLimitExceeded) << c.what;
      EXPECT_EQ(got.error().message(), c.expected) << c.what;
    }
  }
}

TEST(StepLimitsTest, ErrorsNameTheFullKey) {
  // The key is 87 characters long, well past the 48 of a preview, so a shortened key in the error
  // details would not compare equal.
  const std::string key = "step-" + repeat("x", 80) + "#0";
  auto got = check_step_count(1000, key, StepLimits{});
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().limit_info(), nullptr);
  EXPECT_EQ(got.error().limit_info()->step, key);
  EXPECT_EQ(got.error().limit_info()->value, 1001U);
  EXPECT_EQ(got.error().limit_info()->maximum, 1000U);
  // The check adds the new step first: 999 becomes 1000 and fits, while 1000 above became 1001.
  EXPECT_TRUE(check_step_count(999, key, StepLimits{}).has_value());
}

}  // namespace
}  // namespace kestal
