/*
 * Checks the JSON writers, the Reader that takes JSON text step by step, and the record tables
 * that map a struct to its keys, largely by lists of texts and the exact result expected. Errors
 * are compared as rendered words with line and column, so a change of wording or place fails here
 * as well. A Reader moves forward as it is used, so each result is checked before the next step,
 * and the two ways of skipping a value must agree over many broken texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestal/common/json.hpp"
#include "kestal/model/error.hpp"

namespace kestal::json {
namespace {

TEST(JsonWriterTest, StringEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x1a", R"("\u000b\u001a")"},
      {"del\x7f", "\"del\x7f\""},
      {"caf\xc3\xa9 \xe2\x80\xa6", "\"caf\xc3\xa9 \xe2\x80\xa6\""},
      {"a\nb\"", R"("a\nb\"")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out) << "input of " << c.in.size() << " bytes";
    // What is written reads back to the same text.
    Reader r(out);
    auto back = r.read_string();
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, c.in);
  }
}

// The scalar writers put nothing between values, so the test pushes the spaces itself. The
// magnitude of the lowest signed value, 9223372036854775808, does not fit in the signed type, so
// negating it before writing would overflow.
TEST(JsonWriterTest, Scalars) {
  std::string out;
  write_i64(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  write_u64(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  write_bool(out, true);
  write_bool(out, false);
  write_null(out);
  out.push_back(' ');
  write_bytes(out, Bytes{1, 2, 255});
  write_bytes(out, Bytes{});
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 truefalsenull [1,2,255][]");
}

// The writer remembers between statements whether a comma is due, so the second line of calls
// continues the object begun by the first. The text is whole only after end() has added the
// closing brace.
TEST(JsonWriterTest, ObjectWriterPlacesCommas) {
  std::string out;
  ObjectWriter w(out);
  w.field("a", std::int64_t{1}).field("b", std::optional<std::string>{}).field("c", std::vector<std::string>{"x", "y"});
  // A string literal has to come out as text: its pointer converts to bool by a built-in
  // conversion, which C++ prefers to the conversion to std::string_view, so a set of overloads
  // that overlooks literals would print true for d.
  w.field("d", "literal").field("e", true);
  w.end();
  EXPECT_EQ(out, R"({"a":1,"b":null,"c":["x","y"],"d":"literal","e":true})");
}

// Among these values, plain digits run from 0.00001 up to 1e15, and an exponent appears at
// 0.000001 and at 1e16. Whole numbers keep ".0", which marks them as floating point when read
// again. Infinity and NaN have no form in JSON and become null, so the value itself is lost.
TEST(JsonWriterTest, DoubleLayout) {
  struct Case {
    double in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {2500.0, "2500.0"},
      {12.34, "12.34"},
      {0.8, "0.8"},
      {0.5, "0.5"},
      {0.001234, "0.001234"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e300, "2.5e+300"},
      {-12.5, "-12.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriterTest, ShortestDigitsRoundTrip) {
  for (double v : {0.8, 1.0 / 3.0, 123456789.125, 5e-324, 1.7976931348623157e308, -42.0}) {
    const auto d = shortest_digits(v);
    // The exponent belongs to the first digit, so with the point put before the digits it has to
    // be one higher. For 123456789.125 the digits are 123456789125 and the exponent is 8, which
    // gives 0.123456789125e9.
    const std::string text = (d.negative ? "-0." : "0.") + d.digits + "e" + std::to_string(d.exponent + 1);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    EXPECT_NE(d.digits.back(), '0') << text;
  }
}

struct ErrorCase {
  std::string text;
  std::string message;  // rendered, with position
};

// Reads one arbitrary value, then requires the end of the text.
std::string read_any(const std::string& text) {
  Reader r(text);
  // skip_value stops at the end of the value, so what follows is left to finish(). In `{"a":1} x`
  // the object is taken and the x is then reported at column 9.
  auto v = r.skip_value();
  if (!v) return v.error().render();
  if (auto end = r.finish(); !end) return end.error().render();
  return "ok";
}

TEST(JsonReaderTest, SyntaxErrorsCarryPositions) {
  // Columns count from 1. An unexpected byte is reported at its own place, so `[1,]` names the
  // bracket in column 4, not the comma before it. At the end of the text the last byte read is
  // named, which gives column 0 for an empty text. A number too large for a double is an error
  // placed at its last digit, while 1e-400, too small for one, is accepted.
  const std::vector<ErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{\"a\":1}", "ok"},
      {" {\"a\" : [1, 2.5e3, -0, \"s\", true, false, null, {}]} \n", "ok"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "ok"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_any(c.text), c.message) << c.text;
}

TEST(JsonReaderTest, SkippingAsWrittenTakesNumbersOfAnySizeAndChecksTheRest) {
  const std::string big = R"({"a":[1e400,-1e400,123456789012345678901234567890],"b":1e-400})";
  const std::string text = " " + big + " ";
  Reader in_range(text);
  auto refused = in_range.skip_value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "number out of range at line 1 column 12");
  Reader as_written(text);
  auto raw = as_written.skip_value(Reader::Numbers::AsWritten);
  ASSERT_TRUE(raw) << raw.error().render();
  EXPECT_EQ(*raw, big);
  EXPECT_TRUE(as_written.finish());

  // Everything but a number's size is checked as before, with the same words.
  for (const std::string text : {"01", "1.e5", "-", "1e", "[1,]", "[\"\t\"]", R"({"a":1 "b":1})"}) {
    SCOPED_TRACE(text);
    Reader a(text), b(text);
    auto first = a.skip_value();
    auto second = b.skip_value(Reader::Numbers::AsWritten);
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().render(), first.error().render());
  }
  Reader after_big(R"({"a":1e400 "b":1})");
  auto missing_comma = after_big.skip_value(Reader::Numbers::AsWritten);
  ASSERT_FALSE(missing_comma);
  EXPECT_EQ(missing_comma.error().render(), "expected `,` or `}` at line 1 column 12");
  const std::string deep = std::string(128, '[') + "1e400" + std::string(128, ']');
  Reader too_deep(deep);
  auto limit = too_deep.skip_value(Reader::Numbers::AsWritten);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().render(), "recursion limit exceeded at line 1 column 128");
}

// What skipping a value as written gives: its end, or the error's words and
// place. Skipping in range takes the reader's steps one by one; as written,
// a well-formed value is passed in one loop. Both must take the same texts
// and refuse the others alike. `nested` reads the text as the value of a
// member, one level down, as the engine reads a document's members.
std::string skipped(const std::string& text, Reader::Numbers numbers, bool nested) {
  // The added closing brace can complete a text that was cut short: `{"a":1` is an error standing
  // alone and a whole object when nested. So the nested form is a case of its own, not a repeat at
  // another offset.
  const std::string whole = nested ? "{\"k\":" + text + "}" : text;
  Reader r(whole);
  if (nested) {
    if (auto open = r.begin_object(); !open) return open.error().render();
    if (auto key = r.next_key(); !key) return key.error().render();
  }
  auto raw = r.skip_value(numbers);
  if (!raw) return raw.error().render();
  return fmt::format("ok {} at {}", *raw, r.offset());
}

TEST(JsonReaderTest, SkippingInOneLoopTakesAndRefusesWhatTheStepsDo) {
  // 126 levels, wrapped below to 127 and 128. Standing alone, 127 is the most the reader takes; as
  // the value of a member the outer object uses up one level, so there 126 passes and 127 does
  // not.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  std::vector<std::string> seeds = {
      R"({"a" : [1, 2.5e3, -0, -0.25E-7, 1E+2, "s", true, false, null, {}, [], {"b": {"c": []}}], "d": "x"})",
      R"(["\"\\\/\b\f\n\r\t", "\u00e9\u2026\ud83d\ude00", "é — ❤ 😀", "\u0000"])",
      "  [ 1 ,\t{ \"k\" :\n2 } ]  ",
      "\"a\"", "0", "-12", "true", "null", "[]", "{}",
      deep, "[" + deep + "]", "[[" + deep + "]]",
  };
  // Every seed, cut short at each byte, with each byte left out, and with a
  // byte that matters to the grammar put in at each place.
  std::vector<std::string> texts = seeds;
  for (const std::string& seed : seeds) {
    for (std::size_t i = 0; i < seed.size(); ++i) {
      // Each byte of a seed gives 17 texts: the part before it, the seed without it, and 15 with a
      // byte put in ahead of it. The steps are bytes, not characters, so some cuts fall inside a
      // UTF-8 sequence.
      texts.push_back(seed.substr(0, i));
      texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (const char* put : {",", "]", "}", "\"", "\\", ":", "x", "0", "-", ".", "e", "\t", "\x01", "\xff", "\xc3"})
        texts.push_back(seed.substr(0, i) + put + seed.substr(i));
    }
  }
  // Deep texts broken late: a long run of values nested up to the limit,
  // broken after it at the innermost level, halfway out or at the outermost,
  // and long strings broken near their end. The one loop stops only there,
  // and the steps must word and place what it found as they do alone.
  std::string small_values;
  for (int i = 0; i < 100; ++i) small_values += (i ? "," : "") + std::string(R"({"n":-1.5e3,"s":"x","t":[true,null]})");
  const std::string long_text = std::string(3000, 'a') + "\\n\xc3\xa9";
  const std::vector<std::string> bodies = {small_values, "\"" + long_text + "\""};
  // Long strings broken within their last few bytes.
  const std::vector<std::string> broken_bodies = {
      "\"" + long_text + "\x01\"", "\"" + long_text + "\xff\"", "\"" + long_text + "\\q\"", "\"" + long_text};
  const std::vector<std::string> tails = {
      "", ",tru", ",tru]", " 1", ",", ",]", ",}", "]", "}", ",1.", ",-", ",\"\\x\"", ",\"\xc3\"", ",[[[[", ",{\"a\" 1}",
  };
  // In arrays, small_values adds two levels of its own, an object and the list under t, so 125
  // levels reach the 127 that are allowed and 126 go past them. The string bodies add none, so
  // with them 127 levels still fit when the text stands alone.
  for (const int levels : {1, 2, 63, 64, 65, 125, 126, 127}) {
    // The containers, from the outermost, taken in turn from `kinds`.
    for (const std::string kinds : {"[", "{", "[{"}) {
      std::string opening;
      std::vector<std::string> closers;
      for (int i = 0; i < levels; ++i) {
        const bool object = kinds[static_cast<std::size_t>(i) % kinds.size()] == '{';
        opening += object ? "{\"k\":" : "[";
        // Closers go in at the front, so index 0 closes the innermost container, and the loops
        // below count on that order. With kinds `[{` and 3 levels the opening is `[{"k":[` and the
        // closers are ], } and ].
        closers.insert(closers.begin(), object ? "}" : "]");
      }
      std::string all_closers;
      for (const std::string& c : closers) all_closers += c;
      for (const std::string& body : broken_bodies) {
        texts.push_back(opening + body);
        texts.push_back(opening + body + all_closers);
      }
      for (const std::string& body : bodies) {
        // broken_at is the number of containers still open at the break. With 63 levels it is 63,
        // 32 and 1 in turn, so 0, 31 and 62 containers are closed first. With one level the three
        // texts are the same.
        for (const int broken_at : {levels, (levels + 1) / 2, 1}) {
          std::string closed;  // the containers closed before the break
          for (int i = 0; i < levels - broken_at; ++i) closed += closers[static_cast<std::size_t>(i)];
          std::string rest;  // and those closed after it
          for (int i = levels - broken_at; i < levels; ++i) rest += closers[static_cast<std::size_t>(i)];
          for (const std::string& tail : tails) {
            texts.push_back(opening + body + closed + tail);
            texts.push_back(opening + body + closed + tail + rest);
          }
        }
      }
    }
  }
  const auto shown = [](const std::string& text) {
    if (text.size() <= 300) return text;
    return fmt::format("{} ... ({} bytes) ... {}", text.substr(0, 150), text.size(), text.substr(text.size() - 150));
  };
  int compared = 0;
  for (const std::string& text : texts) {
    for (const bool nested : {false, true}) {
      const std::string steps = skipped(text, Reader::Numbers::InRange, nested);
      // Only the size of a number sets the two apart.
      if (steps.starts_with("number out of range")) continue;
      ASSERT_EQ(skipped(text, Reader::Numbers::AsWritten, nested), steps) << shown(text) << (nested ? " (nested)" : "");
      ++compared;
    }
  }
  // Guards against passing with few texts built or compared. The three deep seeds alone have 252,
  // 254 and 256 bytes, which at 17 texts a byte and two forms each make 25908 comparisons.
  EXPECT_GT(compared, 20000);
}

TEST(JsonReaderTest, UnicodeEscapesDecodeToUtf8) {
  Reader r(R"("\u00e9\u2026\ud83d\ude00\/")");
  auto s = r.read_string();
  ASSERT_TRUE(s) << s.error().render();
  EXPECT_EQ(*s, "\xc3\xa9\xe2\x80\xa6\xf0\x9f\x98\x80/");
}

// 127 open containers are allowed and the next opening is refused. Objects count like arrays, so
// in the last text the object is the first level and the error falls on the 127th bracket, at
// column 5 + 127 = 132.
TEST(JsonReaderTest, NestingIsLimited) {
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_EQ(read_any(nested(127)), "ok");
  EXPECT_EQ(read_any(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(read_any("{\"k\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonReaderTest, IntegerRangesAndKinds) {
  struct Case {
    std::string text;
    std::string kind;  // which reader
    std::string result;
  };
  // A number with a point or an exponent is floating point even if its value is whole, so 2.0 and
  // 1e3 are refused as integers, the latter shown as 1000.0. A scalar of the wrong type or size is
  // reported at its last byte; an array or object is refused before any of it is read, hence
  // column 0.
  const std::vector<Case> cases = {
      {"2147483647", "i32", "2147483647"},
      {"-2147483648", "i32", "-2147483648"},
      {"2147483648", "i32", "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", "i32", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"1.5", "i32", "invalid type: floating point `1.5`, expected i32 at line 1 column 3"},
      {"2.0", "i64", "invalid type: floating point `2.0`, expected i64 at line 1 column 3"},
      {"1e3", "i64", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
      {"-0", "i64", "0"},
      {"9223372036854775807", "i64", "9223372036854775807"},
      {"-9223372036854775808", "i64", "-9223372036854775808"},
      {"9223372036854775808", "i64", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      // Integers beyond 64 bits are out of range, not fractions.
      {"-9223372036854775809", "i64", "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {"99999999999999999999", "i32", "invalid value: integer `99999999999999999999`, expected i32 at line 1 column 20"},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "u64", "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {"-18446744073709551616", "u8", "invalid value: integer `-18446744073709551616`, expected u8 at line 1 column 21"},
      {"18446744073709551616", "string", "invalid type: integer `18446744073709551616`, expected a string at line 1 column 20"},
      {"-1", "u64", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"4294967296", "u32", "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"255", "u8", "255"},
      {"256", "u8", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"\"5\"", "i32", "invalid type: string \"5\", expected i32 at line 1 column 3"},
      {"null", "i64", "invalid type: null, expected i64 at line 1 column 4"},
      {"true", "i64", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
      {"[1]", "i64", "invalid type: sequence, expected i64 at line 1 column 0"},
      {"{}", "i64", "invalid type: map, expected i64 at line 1 column 0"},
      {"1", "f64", "1.0"},
      {"-2.5e-3", "f64", "-0.0025"},
      {"18446744073709551616", "f64", "1.8446744073709552e+19"},
      {"\"x\"", "f64", "invalid type: string \"x\", expected f64 at line 1 column 3"},
      {"true", "bool", "true"},
      {"0", "bool", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      {"\"s\\n\"", "string", "s\n"},
      {"5", "string", "invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string got;
    auto show = [&](const auto& v) { got = v ? fmt::format("{}", *v) : v.error().render(); };
    if (c.kind == "i32") show(r.read_i32());
    else if (c.kind == "i64") show(r.read_i64());
    else if (c.kind == "u64") show(r.read_u64());
    else if (c.kind == "u32") show(r.read_u32());
    else if (c.kind == "u8") show(r.read_u8());
    else if (c.kind == "bool") show(r.read_bool());
    else if (c.kind == "string") show(r.read_string());
    else {
      // What is left is f64. It goes through write_f64 so that the expected text follows that
      // writer's layout and not fmt's. A misspelt kind in the table would also land here.
      auto v = r.read_f64();
      if (v) write_f64(got, *v);
      else got = v.error().render();
    }
    EXPECT_EQ(got, c.result) << c.kind << " from " << c.text;
  }
}

// Bytes are an array of integers from 0 to 255, the form write_bytes gives; a string is refused,
// even one in base64. An element's error has its place in the whole text, so 256 in `[256]` is
// reported at column 4.
TEST(JsonReaderTest, Bytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[0,127,255]", "ok 3"},
      {"[ ]", "ok 0"},
      {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
      {"[1.5]", "invalid type: floating point `1.5`, expected u8 at line 1 column 4"},
      {"\"AAE=\"", "invalid type: string \"AAE=\", expected a sequence at line 1 column 6"},
  };
  for (const auto& [text, want] : cases) {
    Reader r(text);
    auto b = r.read_bytes();
    EXPECT_EQ(b ? fmt::format("ok {}", b->size()) : b.error().render(), want) << text;
  }
}

TEST(JsonReaderTest, VariantsByNameOrUnitObject) {
  // read_variant returns the place of the name in this list, so its order decides the result:
  // Gamma gives 2. The name may be a string or the one key of an object whose value is null. Case
  // matters, and a second key is refused at the comma before it.
  static constexpr std::array<std::string_view, 3> kNames = {"Alpha", "Beta", "Gamma"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("Beta")", "1"},
      {R"({"Gamma":null})", "2"},
      {R"( { "Alpha" : null } )", "0"},
      {R"("beta")", "unknown variant `beta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 6"},
      {R"({"Delta":null})", "unknown variant `Delta`, expected one of `Alpha`, `Beta`, `Gamma` at line 1 column 8"},
      {R"({"Beta":1})", "invalid type: integer `1`, expected unit variant at line 1 column 9"},
      {R"({"Beta":null,"x":1})", "expected `}` at line 1 column 13"},
      {"1", "invalid type: integer `1`, expected variant identifier at line 1 column 1"},
  };
  for (const auto& [text, want] : cases) {
    Reader r(text);
    auto v = r.read_variant(kNames);
    std::string got = v ? std::to_string(*v) : v.error().render();
    if (v) {
      if (auto end = r.finish(); !end) got = end.error().render();
    }
    EXPECT_EQ(got, want) << text;
  }
}

TEST(JsonReaderTest, ExpectedListRendering) {
  static constexpr std::array<std::string_view, 3> kThree = {"a", "b", "c"};
  EXPECT_EQ(expected_one_of(std::span(kThree).first(0)), "there are no variants");
  EXPECT_EQ(expected_one_of(std::span(kThree).first(1)), "`a`");
  EXPECT_EQ(expected_one_of(std::span(kThree).first(2)), "`a` or `b`");
  EXPECT_EQ(expected_one_of(kThree), "one of `a`, `b`, `c`");
  // variant_index takes a bare name and has no text to point into, so its error has no position
  // and the message below ends without a line and column.
  auto missing = variant_index("d", kThree);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().has_position());
  EXPECT_EQ(into_core_error(missing.error()).message(), "json error: unknown variant `d`, expected one of `a`, `b`, `c`");
}

TEST(JsonReaderTest, SkipValueGivesRawTextAndCopiesLookAhead) {
  const std::string text = R"({"type":"job","nested":{"a":[1,{"b":null}]},"n":-1.5})";
  Reader r(text);
  ASSERT_TRUE(r.begin_object());
  Reader look = r;  // look ahead on a copy, then read again from the original
  std::vector<std::string> keys;
  std::vector<std::string> raws;
  while (true) {
    auto key = look.next_key();
    ASSERT_TRUE(key) << key.error().render();
    // next_key has three outcomes: an error, a key, or an empty optional at the closing brace. The
    // double dereference below relies on both checks having been made.
    if (!*key) break;
    keys.push_back(**key);
    auto raw = look.skip_value();
    ASSERT_TRUE(raw) << raw.error().render();
    raws.emplace_back(*raw);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "nested", "n"}));
  EXPECT_EQ(raws, (std::vector<std::string>{R"("job")", R"({"a":[1,{"b":null}]})", "-1.5"}));
  EXPECT_TRUE(look.finish());
  auto first = r.next_key();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "type");
}

// A small record exercising the generic object/array rules.
struct Sample {
  std::string name;
  std::optional<std::int32_t> count;
  // The true here is what a record gets when the text has no flag, since a Default member that is
  // missing keeps its initial value.
  bool flag = true;
  std::optional<std::string> note;
  bool operator==(const Sample&) const = default;
};

// The order of the members is the order of the written keys and also the place of each value in
// the array form, so moving one changes both. name and count have to be present; the other two may
// be missing.
constexpr auto kSample = record<Sample>("Sample", 2, member("name", &Sample::name),
                                        member("count", &Sample::count),
                                        member("flag", &Sample::flag, Presence::Default),
                                        member("note", &Sample::note, Presence::Default));

TEST(JsonRecordTest, WritesEveryKeyInOrder) {
  EXPECT_EQ(kSample.to_string(Sample{"n", std::nullopt, false, "x"}),
            R"({"name":"n","count":null,"flag":false,"note":"x"})");
}

// The same fields, with the optional ones left out of the text while empty.
constexpr auto kSparse = record<Sample>("Sample", 1, member("name", &Sample::name),
                                        member("count", &Sample::count, Presence::OmitWhenNone),
                                        member("flag", &Sample::flag, Presence::Default),
                                        member("note", &Sample::note, Presence::OmitWhenNone));

TEST(JsonRecordTest, OmitWhenNoneLeavesOutOnlyEmptyOptionals) {
  // What counts is whether the optional holds a value, so 0 and an empty string are written. flag
  // is no optional and is written even when it equals its default.
  const struct {
    Sample rec;
    std::string_view text;
  } cases[] = {
      {{"n", std::nullopt, false, std::nullopt}, R"({"name":"n","flag":false})"},
      {{"n", 0, true, std::nullopt}, R"({"name":"n","count":0,"flag":true})"},
      {{"n", std::nullopt, true, ""}, R"({"name":"n","flag":true,"note":""})"},
      {{"n", 3, false, "x"}, R"({"name":"n","count":3,"flag":false,"note":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kSparse.to_string(c.rec), c.text);
    auto back = kSparse.read(c.text);
    ASSERT_TRUE(back) << back.error().render();
    EXPECT_EQ(*back, c.rec);
  }
  // Written into an object that already holds a key, as tagged messages are.
  std::string out;
  ObjectWriter w(out);
  w.field("type", std::string_view("sample"));
  // write_fields adds members to an object that is already open and writes no braces, so the
  // caller starts the object and has to call end().
  kSparse.write_fields(w, Sample{"n", 1, true, std::nullopt});
  w.end();
  EXPECT_EQ(out, R"({"type":"sample","name":"n","count":1,"flag":true})");
}

// In the object form keys may come in any order. Unknown keys are passed over, even when repeated,
// but their values must be well formed. A known key given twice is refused at the second key, and
// a missing one is reported at the closing brace.
TEST(JsonRecordTest, ReadingRules) {
  struct Case {
    std::string text;
    std::string result;  // "ok" + the record rewritten, or the error
  };
  // The array form takes values in member order and may stop early once the members that must be
  // present are there: `["n",4]` is enough, `["n"]` is not. A fifth value is refused at the comma
  // before it, in column 17.
  const std::vector<Case> cases = {
      {R"({"name":"n","count":3,"flag":false,"note":"x"})", R"(ok {"name":"n","count":3,"flag":false,"note":"x"})"},
      {R"({"note":null,"count":null,"name":"n"})", R"(ok {"name":"n","count":null,"flag":true,"note":null})"},
      {R"({"name":"n","count":1,"extra":{"deep":[[{"x":[]}]]},"extra":2})",
       R"(ok {"name":"n","count":1,"flag":true,"note":null})"},
      {R"({"name":"n","name":"m","count":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"count":1})", "missing field `name` at line 1 column 11"},
      {R"({})", "missing field `name` at line 1 column 2"},
      // Required-but-optional: may be null, may not be missing.
      {R"({"name":"n"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"n","flag":null,"count":1})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"name":"n","count":1,"bad":[1,}]})", "expected value at line 1 column 32"},
      {R"(["n",4])", R"(ok {"name":"n","count":4,"flag":true,"note":null})"},
      {R"(["n",null,false,"x"])", R"(ok {"name":"n","count":null,"flag":false,"note":"x"})"},
      {R"(["n"])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Sample with 4 elements at line 1 column 2"},
      {R"(["n",1,true,null,5])", "trailing characters at line 1 column 17"},
      {R"("n")", "invalid type: string \"n\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"{\"name\":\"n\",\"count\":1}\n \t", R"(ok {"name":"n","count":1,"flag":true,"note":null})"},
      {"{\"name\":\"n\",\"count\":1}x", "trailing characters at line 1 column 23"},
      {"{\n  \"name\": \"n\",\n  \"count\": \"1\"\n}", "invalid type: string \"1\", expected i32 at line 3 column 14"},
  };
  for (const auto& c : cases) {
    auto got = kSample.read(c.text);
    // A record that was read is written out again, so the values filled in for missing keys are
    // compared too.
    EXPECT_EQ(got ? "ok " + kSample.to_string(*got) : got.error().render(), c.result) << c.text;
  }
}

TEST(JsonRecordTest, NestedRecordsShareTheReader) {
  Reader r(R"([{"name":"a","count":1},["b",2]])");
  ASSERT_TRUE(r.begin_array());
  std::vector<Sample> items;
  while (true) {
    auto more = r.next_element();
    ASSERT_TRUE(more) << more.error().render();
    if (!*more) break;
    Sample s;
    // read_into works on the caller's reader and stops behind the record, so next_element can go
    // on from there; read() would ask for the end of the text.
    auto got = kSample.read_into(r, s);
    ASSERT_TRUE(got) << got.error().render();
    items.push_back(s);
  }
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(items, (std::vector<Sample>{{"a", 1, true, std::nullopt}, {"b", 2, true, std::nullopt}}));
}

}  // namespace
}  // namespace kestal::json
