/*
 * Checks the JSON value tree, from parsing through editing with set() to writing with dump(), and
 * find_members, which gives readers placed at the values of chosen top-level keys. Both pass
 * numbers on as the text they were written in, so rewriting a document does not round them.
 * Value::parse reports an error, while parse_object turns a failure into an empty object, and
 * several tests check the two side by side.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json_value.hpp"

namespace kestal::json {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonValueTest, DumpIsCompactWithKeysSortedAtEveryLevel) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"( { "b" : 1 , "a" : [ 2 , { "y" : null , "x" : true } ] } )", R"({"a":[2,{"x":true,"y":null}],"b":1})"},
      // bytewise: upper case and "_" before lower case, a prefix before its extensions
      {R"({"b":0,"B":0,"_":0,"ab":0,"a":0})", R"({"B":0,"_":0,"a":0,"ab":0,"b":0})"},
      {R"({"k":1,"k":2,"j":0,"k":3})", R"({"j":0,"k":3})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 2.50 , 1e2 ]", "[2.50,1e2]"},
      {R"("a\/b\u00e9\n")", "\"a/b\xc3\xa9\\n\""},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    auto v = Value::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().render();
    EXPECT_EQ(v->dump(), c.out) << c.in;
  }
}

// Numbers as callers write them, many beyond what a double or a 64-bit
// integer holds: each must come back to the last digit.
const std::vector<std::string> kNumbers = {
    "1e400", "-1e400", "1E+400", std::string(400, '9'), "-" + std::string(400, '1'),
    "18446744073709551616",                     // 2^64
    "340282366920938463463374607431768211455",  // 2^128 - 1
    "123456789012345678901234567890", "-9223372036854775809", "1e-400", "-1e-400",
    "0.12345678901234567890123456789", "3.14159265358979323846264338327950288",
    "0", "-0", "-0.0", "0.1", "2.50", "1E5", "1e+2", "1E-7", "100e-2", "-9223372036854775808",
    "18446744073709551615", "1.7976931348623157e308", "5e-324"};

TEST(JsonValueTest, NumbersAreWrittenBackAsTheyWereWritten) {
  for (const auto& n : kNumbers) {
    SCOPED_TRACE(n.substr(0, 40));
    auto alone = Value::parse(n);
    ASSERT_TRUE(alone.has_value()) << alone.error().render();
    EXPECT_EQ(alone->kind(), Value::Kind::Number);
    EXPECT_EQ(alone->dump(), n);
    // Inside a document that is rewritten: the other members stay too.
    Value doc = Value::parse_object(R"({"n":)" + n + R"(,"keep":"me","list":[)" + n + "," + n + "]}");
    doc.set("added", Value::integer(1));
    EXPECT_EQ(doc.dump(), R"({"added":1,"keep":"me","list":[)" + n + "," + n + R"(],"n":)" + n + "}");
    // And it is found beside the keys a caller reads.
    const std::string beside = R"({"n":)" + n + R"(,"k":"v"})";
    std::array<std::optional<Reader>, 1> at;
    // n stands before k, so the search has to pass over the number to get there; a range check on
    // the way would fail at 1e400 and k would not be found.
    ASSERT_TRUE(find_members(beside, std::array<std::string_view, 1>{"k"}, at));
    ASSERT_TRUE(at[0]);
    EXPECT_EQ(at[0]->read_string().value_or("<unread>"), "v");
  }
}

TEST(JsonValueTest, NumbersOutsideTheGrammarAreRefusedWithTheReadersWords) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The reader's grammar errors in full are in its own tests; a few here show
  // the tree passes them on.
  const std::vector<Case> cases = {
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1.e5]", "invalid number at line 1 column 4"},
      {"[1e400x]", "expected `,` or `]` at line 1 column 7"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"[Infinity]", "expected value at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Value::parse(c.text);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().render(), c.error);
    // One bad number costs the whole document: keep is gone as well, since parse_object gives no
    // partial result.
    EXPECT_EQ(Value::parse_object(R"({"keep":"me","n":)" + c.text + "}").dump(), "{}");
  }
}

TEST(JsonValueTest, NestingPastTheReaderBoundIsRefusedWithoutRecursingThroughIt) {
  const auto depth_ok = Value::parse(nested_arrays(Reader::kMaxDepth - 1));
  ASSERT_TRUE(depth_ok.has_value()) << depth_ok.error().render();
  EXPECT_EQ(depth_ok->dump(), nested_arrays(Reader::kMaxDepth - 1));
  // With 100000 levels, a parser that recursed first and checked later could run out of stack. The
  // last text is refused for its grammar, not its depth: after the first brace a key is due, and a
  // second brace is not one.
  for (const std::string& text : {nested_arrays(Reader::kMaxDepth), nested_arrays(100000),
                                  R"({"a":)" + nested_arrays(100000) + "}",
                                  std::string(100000, '{') + std::string(100000, '}')}) {
    EXPECT_FALSE(Value::parse(text).has_value()) << text.substr(0, 40);
    EXPECT_EQ(Value::parse_object(text).dump(), "{}") << text.substr(0, 40);
  }
}

TEST(JsonValueTest, ParseObjectGivesAnEmptyObjectForAnythingElse) {
  const std::vector<std::optional<std::string>> others = {std::nullopt, "", "[1]", "7", "\"s\"", "null",
                                                          "{broken", R"({"a":1} x)", R"({"a":1}{})"};
  for (const auto& text : others) {
    // Missing, empty, broken and non-object texts all end as an object, so a caller can use set()
    // on the result without a check. One that must tell these from a real {} needs parse().
    const Value v = Value::parse_object(text);
    EXPECT_TRUE(v.is_object()) << text.value_or("<none>");
    EXPECT_EQ(v.dump(), "{}") << text.value_or("<none>");
  }
  EXPECT_EQ(Value::parse_object(std::string(R"({"a":1})")).dump(), R"({"a":1})");
}

TEST(JsonValueTest, SetReplacesOrInsertsInOrderAndTurnsOtherValuesIntoObjects) {
  Value v = Value::parse_object(std::string(R"({"m":1,"c":{"z":0}})"));
  v.set("m", Value::string("two"));
  v.set("a", Value::integer(-3));
  v.set("z", Value::boolean(false));
  v.set("c", Value());
  EXPECT_EQ(v.dump(), R"({"a":-3,"c":null,"m":"two","z":false})");
  ASSERT_NE(v.find("m"), nullptr);
  ASSERT_NE(v.find("m")->as_string(), nullptr);
  EXPECT_EQ(*v.find("m")->as_string(), "two");
  // find gives a null pointer for an absent key, and as_string gives one for a value that is not a
  // string, so both need a check before use.
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(v.find("a")->as_string(), nullptr);

  auto array = Value::parse("[1,2]");
  ASSERT_TRUE(array.has_value());
  // On an array, set starts over with an object: the elements 1 and 2 are lost.
  array->set("k", Value::integer(1));
  EXPECT_EQ(array->dump(), R"({"k":1})");
}

TEST(JsonFindMembersTest, LastMemberOfEachNameInAWellFormedObject) {
  constexpr std::array<std::string_view, 2> kNames = {"a", "b"};
  struct Case {
    std::string text;
    bool object;
    std::optional<std::string> a;  // raw text of the value found
    std::optional<std::string> b;
  };
  // Only members of the outermost object count, so the a inside b's list is not found. A fault
  // anywhere in the text leaves both slots empty: in `{"a":1} x` the member a is well formed, yet
  // it is not handed out.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x"})", true, "1", R"("x")"},
      {R"({ "b" : [1, {"a":2}] , "a" : {"b":3} })", true, R"({"b":3})", "[1, {\"a\":2}]"},
      {R"({"a":1,"a":2})", true, "2", std::nullopt},
      {R"({"c":1})", true, std::nullopt, std::nullopt},
      {R"({"a":1e400,"c":[-1e400,1e-400],"b":123456789012345678901234567890})", true, "1e400",
       "123456789012345678901234567890"},
      {"{}", true, std::nullopt, std::nullopt},
      {R"({"a":1} x)", false, std::nullopt, std::nullopt},
      {R"({"a":1,)", false, std::nullopt, std::nullopt},
      {R"(["a",1])", false, std::nullopt, std::nullopt},
      {"not json", false, std::nullopt, std::nullopt},
      {R"({"a":1,"deep":)" + nested_arrays(100000) + "}", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::array<std::optional<Reader>, 2> at;
    // A reader left from an earlier use. Where a is absent or the text is refused, find_members
    // has to clear it, or the caller would read a value from another text.
    at[0] = Reader("stale");
    EXPECT_EQ(find_members(c.text, kNames, at), c.object);
    const std::array<std::optional<std::string>, 2> want = {c.a, c.b};
    for (std::size_t i = 0; i < at.size(); ++i) {
      ASSERT_EQ(at[i].has_value(), want[i].has_value()) << kNames[i];
      if (!at[i]) continue;
      // As written, since in range the 1e400 found for a would be refused.
      auto raw = at[i]->skip_value(Reader::Numbers::AsWritten);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(std::string(*raw), *want[i]) << kNames[i];
    }
  }
}

}  // namespace
}  // namespace kestal::json
