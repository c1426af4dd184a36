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
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"[2.50,1e2,-0.0,1E-7]", "[2.5,100.0,-0.0,1e-7]"},
      {R"("a\/b\u00e9\n")", "\"a/b\xc3\xa9\\n\""},
      {"false", "false"},
  };
  for (const auto& c : cases) {
    auto v = Value::parse(c.in);
    ASSERT_TRUE(v.has_value()) << c.in << ": " << v.error().render();
    EXPECT_EQ(v->dump(), c.out) << c.in;
  }
}

TEST(JsonValueTest, NestingPastTheReaderBoundIsRefusedWithoutRecursingThroughIt) {
  const auto depth_ok = Value::parse(nested_arrays(Reader::kMaxDepth - 1));
  ASSERT_TRUE(depth_ok.has_value()) << depth_ok.error().render();
  EXPECT_EQ(depth_ok->dump(), nested_arrays(Reader::kMaxDepth - 1));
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
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(v.find("a")->as_string(), nullptr);

  auto array = Value::parse("[1,2]");
  ASSERT_TRUE(array.has_value());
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
  const std::vector<Case> cases = {
      {R"({"a":1,"b":"x"})", true, "1", R"("x")"},
      {R"({ "b" : [1, {"a":2}] , "a" : {"b":3} })", true, R"({"b":3})", "[1, {\"a\":2}]"},
      {R"({"a":1,"a":2})", true, "2", std::nullopt},
      {R"({"c":1})", true, std::nullopt, std::nullopt},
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
    at[0] = Reader("stale");
    EXPECT_EQ(find_members(c.text, kNames, at), c.object);
    const std::array<std::optional<std::string>, 2> want = {c.a, c.b};
    for (std::size_t i = 0; i < at.size(); ++i) {
      ASSERT_EQ(at[i].has_value(), want[i].has_value()) << kNames[i];
      if (!at[i]) continue;
      auto raw = at[i]->skip_value();
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(std::string(*raw), *want[i]) << kNames[i];
    }
  }
}

}  // namespace
}  // namespace kestal::json
