/*
 * Checks the writing half of the document format byte by byte, in the indented and the compact
 * layout. The golden cases compare whole documents and then read them back, so writer and reader
 * are held to the same format. A second group feeds payloads that are not valid JSON and expects
 * the output string to stay untouched. The last group looks at weights alone: weight_text() cuts
 * the number out of a compact document, and the tests compare its digits and notation with a fixed
 * table and with std::to_chars.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kestal/dag/dag.hpp"
#include "kestal/dag/document.hpp"

namespace kestal::dag {
namespace {

// Uses the default layout, which is the indented one. EXPECT is used since an ASSERT cannot return
// from a function with a result; after a failure the caller gets whatever out holds.
std::string pretty(const SerializableGraph& g) {
  std::string out;
  auto ok = write_serializable_graph_json(out, g);
  EXPECT_TRUE(ok.has_value()) << ok.error().render();
  return out;
}

std::string compact(const SerializableGraph& g) {
  std::string out;
  auto ok = write_serializable_graph_json(out, g, Layout::Compact);
  EXPECT_TRUE(ok.has_value()) << ok.error().render();
  return out;
}

// One graph with its exact text in both layouts.
struct GoldenCase {
  const char* name;
  SerializableGraph graph;
  std::string pretty;
  std::string compact;
};

// Defaults to weight 1.0 and no label, the same values add_edge uses when they are left out.
SerializableEdge edge(std::string from, std::string to, double w = 1.0,
                      std::optional<std::string> label = std::nullopt) {
  return SerializableEdge{std::move(from), std::move(to), w, std::move(label)};
}

// Found by GoogleTest through the namespace of GoldenCase, so that failures print the name and not
// the raw struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

// Two nodes and the start of one edge between them, as the pretty writer lays it out.
const std::string kNodesAThenBEdgeFromAToB =
    "{\n"
    "  \"nodes\": [\n"
    "    {\n"
    "      \"name\": \"a\"\n"
    "    },\n"
    "    {\n"
    "      \"name\": \"b\"\n"
    "    }\n"
    "  ],\n"
    "  \"edges\": [\n"
    "    {\n"
    "      \"from\": \"a\",\n"
    "      \"to\": \"b\",\n";

class GoldenDocumentTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenDocumentTest, WritesExactBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(pretty(c.graph), c.pretty);
  EXPECT_EQ(compact(c.graph), c.compact);
}

// Closes the loop from text to records and back. Edges are not compared one by one; a difference
// in them would show in the rewritten text.
TEST_P(GoldenDocumentTest, BothLayoutsReadBackToTheSameRecords) {
  const auto& c = GetParam();
  for (const auto& text : {c.pretty, c.compact}) {
    auto back = SerializableGraph::deserialize(text);
    ASSERT_TRUE(back.has_value()) << back.error().render();
    // Has to be an ASSERT, since the loop uses the same index for both vectors.
    ASSERT_EQ(back->nodes.size(), c.graph.nodes.size());
    for (std::size_t i = 0; i < back->nodes.size(); ++i) {
      EXPECT_EQ(back->nodes[i].name, c.graph.nodes[i].name);
      // Only presence is compared, because the text itself may differ: 1E2 in the original record
      // comes back as 100.0, with the layout of the document around it.
      EXPECT_EQ(back->nodes[i].payload.has_value(), c.graph.nodes[i].payload.has_value());
    }
    // A payload comes back as its own text; writing again gives the same bytes.
    EXPECT_EQ(pretty(*back), c.pretty);
  }
}

// Empty arrays and objects stay on one line even when indented. In strings, quotes, backslashes
// and control characters are escaped, the latter in short form where one exists, while the slash,
// 0x7f and UTF-8 bytes pass unchanged. Payloads are written anew instead of copied: 1.50 becomes
// 1.5, 1E2 becomes 100.0 and s\/ becomes s/, but 18446744073709551615 stays an integer with all
// its digits. The name with a NUL byte is built with an explicit length of 3, as a plain literal
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoldenDocumentTest,
    ::testing::Values(
        GoldenCase{"Empty", {}, "{\n  \"nodes\": [],\n  \"edges\": []\n}", R"({"nodes":[],"edges":[]})"},
        GoldenCase{"TwoNodesOneEdge",
                   {{{"a", {}}, {"b", {}}}, {edge("a", "b")}},
                   kNodesAThenBEdgeFromAToB +
                   "      \"weight\": 1.0\n"
                   "    }\n"
                   "  ]\n"
                   "}",
                   R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0}]})"},
        GoldenCase{"LabelledEdge",
                   {{{"a", {}}, {"b", {}}}, {edge("a", "b", 1.0, "x")}},
                   kNodesAThenBEdgeFromAToB +
                   "      \"weight\": 1.0,\n"
                   "      \"label\": \"x\"\n"
                   "    }\n"
                   "  ]\n"
                   "}",
                   R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[{"from":"a","to":"b","weight":1.0,"label":"x"}]})"},
        GoldenCase{"NodesWithoutEdgesAndEmptyLabel",
                   {{{"", {}}}, {edge("", "", -2.5, "")}},
                   "{\n"
                   "  \"nodes\": [\n"
                   "    {\n"
                   "      \"name\": \"\"\n"
                   "    }\n"
                   "  ],\n"
                   "  \"edges\": [\n"
                   "    {\n"
                   "      \"from\": \"\",\n"
                   "      \"to\": \"\",\n"
                   "      \"weight\": -2.5,\n"
                   "      \"label\": \"\"\n"
                   "    }\n"
                   "  ]\n"
                   "}",
                   R"({"nodes":[{"name":""}],"edges":[{"from":"","to":"","weight":-2.5,"label":""}]})"},
        GoldenCase{"EscapedNames",
                   {{{"q\"b\\t\tc\x01/\x7f\xc3\xa9\b\f\n\r\x1f", {}}}, {}},
                   "{\n"
                   "  \"nodes\": [\n"
                   "    {\n"
                   "      \"name\": \"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\"\n"
                   "    }\n"
                   "  ],\n"
                   "  \"edges\": []\n"
                   "}",
                   "{\"nodes\":[{\"name\":\"q\\\"b\\\\t\\tc\\u0001/\x7f\xc3\xa9\\b\\f\\n\\r\\u001f\"}],\"edges\":[]}"},
        GoldenCase{"NulByteInName",
                   {{{std::string("a\0b", 3), {}}}, {}},
                   "{\n  \"nodes\": [\n    {\n      \"name\": \"a\\u0000b\"\n    }\n  ],\n  \"edges\": []\n}",
                   R"({"nodes":[{"name":"a\u0000b"}],"edges":[]})"},
        GoldenCase{"PayloadsInTheSameLayout",
                   {{{"p", std::string(R"( {"k" : [1, -2 ,{}, [], "s\/", true,null, 1.50, 1E2, 18446744073709551615 ]} )")},
                     {"q", std::string("\"only\"")},
                     {"r", std::string("{}")}},
                    {}},
                   "{\n"
                   "  \"nodes\": [\n"
                   "    {\n"
                   "      \"name\": \"p\",\n"
                   "      \"payload\": {\n"
                   "        \"k\": [\n"
                   "          1,\n"
                   "          -2,\n"
                   "          {},\n"
                   "          [],\n"
                   "          \"s/\",\n"
                   "          true,\n"
                   "          null,\n"
                   "          1.5,\n"
                   "          100.0,\n"
                   "          18446744073709551615\n"
                   "        ]\n"
                   "      }\n"
                   "    },\n"
                   "    {\n"
                   "      \"name\": \"q\",\n"
                   "      \"payload\": \"only\"\n"
                   "    },\n"
                   "    {\n"
                   "      \"name\": \"r\",\n"
                   "      \"payload\": {}\n"
                   "    }\n"
                   "  ],\n"
                   "  \"edges\": []\n"
                   "}",
                   R"({"nodes":[{"name":"p","payload":{"k":[1,-2,{},[],"s/",true,null,1.5,100.0,18446744073709551615]}},{"name":"q","payload":"only"},{"name":"r","payload":{}}],"edges":[]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentWriter, PayloadThatIsNotOneJsonValueFailsAndWritesNothing) {
  // The error is the reader's, placed where the payload stops being JSON.
  struct Case {
    // Positions in the error count from the start of the payload, not of the document: in "[1, @]"
    // the @ is at column 5.
    const char* payload;
    const char* error;
  };
  for (const Case c : {Case{"", "EOF while parsing a value at line 1 column 0"},
                       Case{"  ", "EOF while parsing a value at line 1 column 2"},
                       Case{"x", "expected value at line 1 column 1"},
                       Case{"[1, @]", "expected value at line 1 column 5"},
                       Case{"{", "EOF while parsing an object at line 1 column 1"},
                       Case{"[1,]", "trailing comma at line 1 column 4"},
                       Case{"1 2", "trailing characters at line 1 column 3"},
                       Case{"nul", "EOF while parsing a value at line 1 column 3"},
                       Case{"[nulL]", "expected ident at line 1 column 5"},
                       Case{"\"open", "EOF while parsing a string at line 1 column 5"}}) {
    SerializableGraph g{{{"a", std::string(c.payload)}}, {}};
    // Starts non-empty, so the test sees text being added as well as text being cleared.
    std::string out = "keep";
    auto r = write_serializable_graph_json(out, g);
    EXPECT_FALSE(r.has_value()) << "payload text: " << c.payload;
    // A plain if instead of an ASSERT, which would end the whole test and hide the results of the
    // cases after it.
    if (!r.has_value()) {
      EXPECT_EQ(r.error().render(), c.error) << "payload text: " << c.payload;
    }
    EXPECT_EQ(out, "keep");
  }
}

// The nodes go in as b, then a, to show that the document follows insertion and not the alphabet.
TEST(DocumentWriter, DagToJsonIsTheDocumentOfItsInsertions) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("b"));
  ASSERT_TRUE(dag.add_node("a"));
  // A nullopt weight is written as 1.0, as the expected document below shows.
  ASSERT_TRUE(dag.add_edge("b", "a", std::nullopt, std::string("l")));
  ASSERT_TRUE(dag.add_edge("b", "a", 0.5));
  auto text = dag.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, pretty(SerializableGraph{{{"b", {}}, {"a", {}}}, {edge("b", "a", 1.0, "l"), edge("b", "a", 0.5)}}));
  EXPECT_EQ(*dag.to_json(), *text) << "writing twice gives the same bytes";
}

// ---- weights

std::string weight_text(double w) {
  // The edge names nodes that are not in the list. The writer accepts this, which keeps the text
  // around the number short and fixed.
  std::string doc = compact(SerializableGraph{{}, {edge("a", "b", w)}});
  const std::string head = R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":)";
  const std::string tail = "}]}";
  // Confirms that the two fixed parts are where they are assumed to be, so that what is left
  // between them is exactly the number.
  EXPECT_EQ(doc.substr(0, head.size()), head);
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
  return doc.substr(head.size(), doc.size() - head.size() - tail.size());
}

// The notation depends on the power of ten of the first significant digit: plain from -5 to 15,
// with an exponent outside that range.
TEST(DocumentWeights, LaidOutByPowerOfTheFirstDigit) {
  struct Case {
    double value;
    const char* text;
  };
  // The limits are met from both sides: 0.00001 has power -5 and is plain, 0.000001 becomes 1e-6;
  // 1e15 is written out, 1e16 becomes 1e+16. Exponents always carry a sign and are not padded.
  // 9007199254740993 is 2^53 + 1, which no double can hold, so the literal itself already rounds
  // to ...992. Infinities and NaN have no JSON number and become null.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {-12.34, "-12.34"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345e16, "1.2345e+16"},
      {123456789012345.6, "123456789012345.6"},
      {2.5e300, "2.5e+300"},
      {-2.5e-300, "-2.5e-300"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(weight_text(c.value), c.text) << "value " << c.value;
}

// Significant digits of the text (no sign, point, leading or trailing zeros).
std::string significant(std::string_view text) {
  std::string digits;
  // Without an e, find() returns npos and substr() takes the whole text. Exponent digits must not
  // be counted.
  for (char ch : text.substr(0, text.find('e'))) {
    if (ch >= '0' && ch <= '9') digits.push_back(ch);
  }
  // For -12.34 this leaves 1234, for 100.0 just 1. A zero such as 0.0 has no other digit, so npos
  // makes the first erase remove everything; in the second, npos + 1 wraps to 0, which is valid on
  // an empty string.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(DocumentWeights, RandomDoublesReadBackExactlyWithShortestDigits) {
  // A fixed seed makes the engine deliver the same sequence in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(0x5eed'da9u);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Reaches below the smallest normal double, about 2.2e-308, so that subnormal values occur too,
  // and stops at 308 to keep the products finite.
  std::uniform_int_distribution<int> power(-320, 308);
  for (int i = 0; i < 20000; ++i) {
    double w = 0;
    if (i % 2 == 0) {
      // Even rounds take raw bit patterns, which spread over the exponents and fill the mantissa.
      std::uint64_t bits = rng();
      std::memcpy(&w, &bits, sizeof w);
      // Infinity and NaN are written as null, which cannot be read back as a weight.
      if (!std::isfinite(w)) continue;
    } else {
      // Odd rounds choose the decimal power evenly instead. A product may round to zero, which the
      // checks below allow for.
      w = unit(rng) * std::pow(10.0, power(rng));
    }
    const std::string text = weight_text(w);

    auto back = SerializableGraph::deserialize(compact(SerializableGraph{{}, {edge("a", "b", w)}}));
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().render();
    double got = back->edges.at(0).weight;
    // Compares bits rather than values, so that -0.0 read back as 0.0 would fail.
    ASSERT_EQ(std::memcmp(&got, &w, sizeof w), 0) << text << " does not read back";

    // The standard library's shortest round-trip form is the reference for
    // how many digits are needed.
    char buf[64];
    // Without a precision argument to_chars gives the fewest digits that read back to the same
    // double. 64 bytes are ample: a sign, 17 digits, a point and an exponent take fewer than 30.
    auto res = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::scientific);
    ASSERT_EQ(res.ec, std::errc{});
    // to_chars writes no terminating NUL, so the end has to come from res.ptr.
    const std::string reference(buf, res.ptr);
    // Only digits are compared, as the notations differ: 100.0 here is 1e+02 in the reference, and
    // both reduce to 1.
    ASSERT_EQ(significant(text), significant(reference)) << text;

    // Plain notation exactly when the first digit's power lies in [-5, 15].
    int p = std::stoi(reference.substr(reference.find('e') + 1));
    // The power is the exponent of the reference, since scientific form has one digit before the
    // point: 1.5e-07 gives p = -7, so an exponent is expected.
    bool plain = w == 0.0 || (p >= -5 && p <= 15);
    EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
    if (plain) {
      // A plain weight shows a point even when it is whole, as in 1.0.
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(p >= 0 ? "e+" : "e-"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace kestal::dag
