/*
 * Checks the reading half of the document format and the way back into a Dag. Text goes through
 * SerializableGraph::deserialize into plain records, which Dag::from_serializable replays as node
 * and edge insertions, and to_json writes out again. The stages refuse different things: the
 * reader reports syntax, types and missing fields with a position, while duplicate names, unknown
 * ends and cycles surface only as DagError during the rebuild. The table-driven suites follow that
 * split, and the round-trip tests at the end join the stages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/dag/dag.hpp"
#include "kestal/dag/document.hpp"

namespace kestal::dag {
namespace {

// A text the reader must accept, with the records it must produce.
struct ReadCase {
  const char* name;
  std::string text;
  // Holds payloads as JSON text, so spaces inside a payload matter to the comparison.
  SerializableGraph graph;
};

// Lets GoogleTest print the case by name; it must share a namespace with ReadCase to be found.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Shortens the tables. The label is absent by default, which differs from passing an empty string.
SerializableEdge edge(std::string from, std::string to, double w, std::optional<std::string> label = {}) {
  return SerializableEdge{std::move(from), std::move(to), w, std::move(label)};
}

class ReadAcceptedTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadAcceptedTest, GivesTheRecords) {
  const auto& c = GetParam();
  auto got = SerializableGraph::deserialize(c.text);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(got.has_value()) << got.error().render();
  EXPECT_EQ(*got, c.graph);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadAcceptedTest,
    ::testing::Values(
        ReadCase{"Empty", R"({"nodes":[],"edges":[]})", {}},
        ReadCase{"KeysInAnyOrder",
                 R"({"edges":[{"weight":2,"to":"b","from":"a"}],"nodes":[{"name":"b"},{"name":"a"}]})",
                 {{{"b", {}}, {"a", {}}}, {edge("a", "b", 2.0)}}},
        ReadCase{"UnknownKeysAtEveryLevel",
                 R"({"v":{"deep":[1,{"y":null}],"s":"\u0041"},"nodes":[{"x":[true],"name":"a","y":-1.5e3}],)"
                 R"("edges":[{"from":"a","extra":{},"to":"a2","weight":0.25,"z":"q"}],"tail":null})",
                 {{{"a", {}}}, {edge("a", "a2", 0.25)}}},
        ReadCase{"LabelNullOrMissingIsAbsent",
                 R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1,"label":null},)"
                 R"({"from":"a","to":"b","weight":1},{"from":"a","to":"b","weight":1,"label":""}]})",
                 {{}, {edge("a", "b", 1.0), edge("a", "b", 1.0), edge("a", "b", 1.0, "")}}},
        ReadCase{"PayloadKeptAsTextNullIsAbsent",
                 R"({"nodes":[{"name":"a","payload":{"k": [1, "x"]}},{"name":"b","payload":null},)"
                 R"({"payload":0,"name":"c"}],"edges":[]})",
                 {{{"a", std::string(R"({"k": [1, "x"]})")}, {"b", {}}, {"c", std::string("0")}}, {}}},
        ReadCase{"ArrayForms",
                 R"([[["a",null],["b",{"p":1}]],[["a","b",0.5,null],["a","b",1e2,"l"]]])",
                 {{{"a", {}}, {"b", std::string(R"({"p":1})")}}, {edge("a", "b", 0.5), edge("a", "b", 100.0, "l")}}},
        ReadCase{"MixedForms",
                 R"({"nodes":[["a",null],{"name":"b"}],"edges":[["a","b",3,"x"]]})",
                 {{{"a", {}}, {"b", {}}}, {edge("a", "b", 3.0, "x")}}},
        ReadCase{"WhitespaceEverywhere",
                 " \t\r\n{ \"nodes\" :\n[ { \"name\" : \"a\" } ] ,\t\"edges\" : [ ] }\r\n ",
                 {{{"a", {}}}, {}}},
        ReadCase{"EscapesDecoded",
                 R"({"nodes":[{"name":"\u00e9\n\"\\\/\ud83d\ude00"}],"edges":[]})",
                 {{{"\xc3\xa9\n\"\\/\xf0\x9f\x98\x80", {}}}, {}}},
        ReadCase{"NumbersToNearestDouble",
                 R"({"nodes":[],"edges":[["a","b",-0,null],["a","b",18446744073709551616,null],)"
                 R"(["a","b",0.1e1,null],["a","b",1e-400,null]]})",
                 {{},
                  {edge("a", "b", -0.0), edge("a", "b", 18446744073709551616.0), edge("a", "b", 1.0),
                   edge("a", "b", 0.0)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Needed beside the table above because -0.0 == 0.0 holds for doubles, so comparing values would
// not notice a lost sign. Both the integer form -0 and the decimal form are read.
TEST(DocumentReader, NegativeZeroWeightKeepsItsSign) {
  auto got = SerializableGraph::deserialize(R"({"nodes":[],"edges":[["a","b",-0,null],["a","b",-0.0,null]]})");
  ASSERT_TRUE(got.has_value());
  for (const auto& e : got->edges) EXPECT_TRUE(std::signbit(e.weight));
}

// A text the reader must refuse, with the rendered error.
struct RefusedCase {
  const char* name;
  std::string text;
  // The output of render(), which is the bare message followed by the line and column.
  std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ReadRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReadRefusedTest, ReportsMessageWithPosition) {
  const auto& c = GetParam();
  auto got = SerializableGraph::deserialize(c.text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().render(), c.message);
}

// Lines count from 1, and the column is that of the last character read, hence column 0 for empty
// text. In {"nodes":[]} the missing edges are noticed at the closing brace, column 12; a repeated
// key is noticed at its closing quote, column 19. A wrong object is refused before its brace is
// counted, so {"nodes":{} fails at column 9. A null label still counts as seen, which makes a
// second label a duplicate. Values under unknown keys are skipped but must still be valid JSON, as
// the literal tru shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRefusedTest,
    ::testing::Values(
        RefusedCase{"MissingEdges", R"({"nodes":[]})", "missing field `edges` at line 1 column 12"},
        RefusedCase{"MissingNodes", R"({"edges":[]})", "missing field `nodes` at line 1 column 12"},
        RefusedCase{"MissingName", R"({"nodes":[{}],"edges":[]})", "missing field `name` at line 1 column 12"},
        RefusedCase{"MissingWeight", R"({"nodes":[],"edges":[{"from":"a","to":"b"}]})",
                    "missing field `weight` at line 1 column 42"},
        RefusedCase{"MissingFromReportedFirst", R"({"nodes":[],"edges":[{"weight":1}]})",
                    "missing field `from` at line 1 column 33"},
        RefusedCase{"DuplicateGraphKey", R"({"nodes":[],"nodes":[]})", "duplicate field `nodes` at line 1 column 19"},
        RefusedCase{"DuplicateNullLabel",
                    R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":1,"label":null,"label":"x"}]})",
                    "duplicate field `label` at line 1 column 73"},
        RefusedCase{"GraphArrayEmpty", "[]", "invalid length 0, expected struct SerializableGraph with 2 elements at line 1 column 2"},
        RefusedCase{"GraphArrayShort", "[[]]", "invalid length 1, expected struct SerializableGraph with 2 elements at line 1 column 4"},
        RefusedCase{"NodeArrayShort", R"({"nodes":[["a"]],"edges":[]})",
                    "invalid length 1, expected struct SerializableNode with 2 elements at line 1 column 15"},
        RefusedCase{"EdgeArrayShort", R"({"nodes":[],"edges":[["a","b",1.0]]})",
                    "invalid length 3, expected struct SerializableEdge with 4 elements at line 1 column 34"},
        RefusedCase{"GraphArrayLong", "[[],[],[]]", "trailing characters at line 1 column 7"},
        RefusedCase{"NodeArrayLong", R"({"nodes":[["a",null,1]],"edges":[]})", "trailing characters at line 1 column 20"},
        RefusedCase{"GraphIsString", R"("x")", "invalid type: string \"x\", expected struct SerializableGraph at line 1 column 3"},
        RefusedCase{"GraphIsNumber", "12", "invalid type: integer `12`, expected struct SerializableGraph at line 1 column 2"},
        RefusedCase{"GraphIsNull", "null", "invalid type: null, expected struct SerializableGraph at line 1 column 4"},
        RefusedCase{"NodeIsBool", R"({"nodes":[true],"edges":[]})",
                    "invalid type: boolean `true`, expected struct SerializableNode at line 1 column 14"},
        RefusedCase{"EdgeIsString", R"({"nodes":[],"edges":["e"]})",
                    "invalid type: string \"e\", expected struct SerializableEdge at line 1 column 24"},
        RefusedCase{"NodesIsObject", R"({"nodes":{},"edges":[]})", "invalid type: map, expected a sequence at line 1 column 9"},
        RefusedCase{"EdgesIsNull", R"({"nodes":[],"edges":null})", "invalid type: null, expected a sequence at line 1 column 24"},
        RefusedCase{"WeightIsString", R"({"nodes":[],"edges":[["a","b","1",null]]})",
                    "invalid type: string \"1\", expected f64 at line 1 column 33"},
        RefusedCase{"WeightIsNull", R"({"nodes":[],"edges":[{"from":"a","to":"b","weight":null}]})",
                    "invalid type: null, expected f64 at line 1 column 55"},
        RefusedCase{"WeightOutOfRange", R"({"nodes":[],"edges":[["a","b",1e400,null]]})",
                    "number out of range at line 1 column 35"},
        RefusedCase{"NameIsNumber", R"({"nodes":[{"name":5}],"edges":[]})",
                    "invalid type: integer `5`, expected a string at line 1 column 19"},
        RefusedCase{"LabelIsNumber", R"({"nodes":[],"edges":[["a","b",1,2]]})",
                    "invalid type: integer `2`, expected a string at line 1 column 33"},
        RefusedCase{"PositionOnLaterLine", "{\n  \"nodes\": [],\n  \"edges\": [\n    {\"from\": 1}\n  ]\n}",
                    "invalid type: integer `1`, expected a string at line 4 column 14"},
        RefusedCase{"TrailingText", R"({"nodes":[],"edges":[]} x)", "trailing characters at line 1 column 25"},
        RefusedCase{"SecondDocument", R"({"nodes":[],"edges":[]}{})", "trailing characters at line 1 column 24"},
        RefusedCase{"Unterminated", R"({"nodes":[],"edges":[])", "EOF while parsing an object at line 1 column 22"},
        RefusedCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        RefusedCase{"BadLiteralInSkippedValue", R"({"zz":tru,"nodes":[],"edges":[]})", "expected ident at line 1 column 10"},
        RefusedCase{"BadPayload", R"({"nodes":[{"name":"a","payload":[1,]}],"edges":[]})",
                    "trailing comma at line 1 column 36"},
        RefusedCase{"TrailingCommaInObject", R"({"nodes":[],"edges":[],})", "trailing comma at line 1 column 24"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nodes and edges can also be read as whole documents of their own, with columns counted from the
// start of that text.
TEST(DocumentReader, ElementReadersStandAlone) {
  auto node = SerializableNode::deserialize(R"(["a", null])");
  ASSERT_TRUE(node.has_value());
  // The null in second place stands for no payload, yet it cannot be left out: the array form
  // needs both elements.
  EXPECT_EQ(*node, (SerializableNode{"a", std::nullopt}));
  auto short_node = SerializableNode::deserialize(R"(["a"])");
  ASSERT_FALSE(short_node.has_value());
  EXPECT_EQ(short_node.error().render(),
            "invalid length 1, expected struct SerializableNode with 2 elements at line 1 column 5");

  auto e = SerializableEdge::deserialize(R"({"label":"l","weight":-7.5,"to":"t","from":"f"})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, edge("f", "t", -7.5, "l"));
  auto no_weight = SerializableEdge::deserialize(R"({"from":"f","to":"t"})");
  ASSERT_FALSE(no_weight.has_value());
  // The message member carries no position; only render() adds it.
  EXPECT_EQ(no_weight.error().message, "missing field `weight`");
}

TEST(DocumentReader, DeepNestingIsRefusedNotRecursedInto) {
  // 300 arrays nested in one another, well-formed JSON that must be refused for its depth alone.
  // The payload would only be kept as text, but the reader still has to walk through it to find
  // its end.
  std::string deep = std::string(300, '[') + std::string(300, ']');
  auto got = SerializableGraph::deserialize(R"({"nodes":[{"name":"a","payload":)" + deep + "}],\"edges\":[]}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "recursion limit exceeded");

  // The writer re-reads a payload given directly and refuses it the same way.
  std::string out;
  // This payload is set directly in the record and has never passed the reader, so the writer has
  // to apply the limit itself.
  auto written = write_serializable_graph_json(out, SerializableGraph{{{"a", deep}}, {}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "recursion limit exceeded");
  // A refused payload must not leave the beginning of a document behind.
  EXPECT_TRUE(out.empty());
}

// ---- rebuilding a Dag

struct BuildRefusal {
  const char* name;
  // Must be acceptable to the reader, because the failure under test belongs to the rebuild.
  std::string text;
  // The DagError text, which has no line or column: the records no longer know where they stood.
  std::string message;
};

void PrintTo(const BuildRefusal& c, std::ostream* os) { *os << c.name; }

class RebuildRefusedTest : public ::testing::TestWithParam<BuildRefusal> {};

TEST_P(RebuildRefusedTest, FailsWithTheGraphError) {
  const auto& c = GetParam();
  auto doc = SerializableGraph::deserialize(c.text);
  // Keeps the two stages apart: a text refused by the reader is reported here and never reaches
  // the rebuild.
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  // The records are handed over by move, and doc is not used afterwards.
  auto dag = Dag::from_serializable(std::move(*doc));
  ASSERT_FALSE(dag.has_value());
  EXPECT_EQ(dag.error().message(), c.message);
}

// The rebuild stops at the first insertion that fails and reports the same text as add_edge or
// add_node would. Edges are tried in document order: in FirstFailureWins b->a closes a cycle
// before a->q, with its unknown node, gets its turn. In UnknownSource both ends are missing, and
// the source is the one named.
INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildRefusedTest,
    ::testing::Values(
        BuildRefusal{"DuplicateName", R"({"nodes":[{"name":"a"},{"name":"a"}],"edges":[]})", "Duplicate node: a"},
        // Nodes are all added before any edge is looked at.
        BuildRefusal{"DuplicateBeforeEdgeErrors",
                     R"({"nodes":[{"name":"a"},{"name":"a"}],"edges":[["x","y",1,null]]})", "Duplicate node: a"},
        BuildRefusal{"UnknownSource", R"({"nodes":[{"name":"a"}],"edges":[["ghost","zz",1,null]]})",
                     "Node not found: ghost"},
        BuildRefusal{"UnknownTarget", R"({"nodes":[{"name":"a"}],"edges":[["a","zz",1,null]]})",
                     "Node not found: zz"},
        BuildRefusal{"TwoCycle", R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[["a","b",1,null],["b","a",1,null]]})",
                     "Cycle detected: Edge b -> a would create a cycle: a -> b"},
        BuildRefusal{"SelfLoop", R"({"nodes":[{"name":"s"}],"edges":[["s","s",1,null]]})",
                     "Cycle detected: Edge s -> s would create a cycle: s"},
        BuildRefusal{"FirstFailureWins",
                     R"({"nodes":[{"name":"a"},{"name":"b"}],"edges":[["a","b",1,null],["b","a",1,null],["a","q",1,null]]})",
                     "Cycle detected: Edge b -> a would create a cycle: a -> b"}),
    [](const auto& info) { return std::string(info.param.name); });

// The data is picked to strain the format: a quote and a non-ASCII letter in names, parallel
// edges, absent, filled and empty labels, and weights that need plain as well as exponent
// notation.
TEST(DocumentRoundTrip, RebuiltDagWritesTheSameBytesAndOrder) {
  Dag dag;
  for (const char* n : {"load", "b\"q", "clean", "\xc3\xa9", "report"}) ASSERT_TRUE(dag.add_node(n));
  ASSERT_TRUE(dag.add_edge("load", "clean"));
  ASSERT_TRUE(dag.add_edge("load", "b\"q", 0.000015, std::string("w")));
  ASSERT_TRUE(dag.add_edge("clean", "report", 1e21));
  ASSERT_TRUE(dag.add_edge("b\"q", "report", -3.25));
  ASSERT_TRUE(dag.add_edge("b\"q", "report"));
  // 5e-324 is the smallest positive double, so any loss of precision would turn it into zero or
  // another value.
  ASSERT_TRUE(dag.add_edge("\xc3\xa9", "report", 5e-324, std::string("")));
  auto text = dag.to_json();
  ASSERT_TRUE(text.has_value());

  auto doc = SerializableGraph::deserialize(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().render();
  // Compares records first, so that a difference found here lies in writing or reading and not in
  // the rebuild.
  EXPECT_EQ(*doc, dag.to_serializable());
  auto rebuilt = Dag::from_serializable(std::move(*doc));
  ASSERT_OK(rebuilt);
  EXPECT_EQ(*rebuilt->to_json(), *text);
  // Equal bytes show that nodes and edges kept their order; this adds that sorting the rebuilt
  // graph gives the same result.
  EXPECT_EQ(*rebuilt->topological_sort(), *dag.topological_sort());
  // Five nodes and six edges make 11. The sort and the calls to to_json add nothing.
  EXPECT_EQ(rebuilt->generation(), 11u) << "one change per node and per edge";
}

// The reader keeps a payload, but a Dag built from the records does not, so writing it again omits
// the key altogether.
TEST(DocumentRoundTrip, PayloadIsDroppedByTheDag) {
  auto doc = SerializableGraph::deserialize(R"({"nodes":[{"name":"a","payload":{"x":1}}],"edges":[]})");
  ASSERT_TRUE(doc.has_value());
  auto dag = Dag::from_serializable(std::move(*doc));
  ASSERT_TRUE(dag.has_value());
  EXPECT_EQ(*dag->to_json(), "{\n  \"nodes\": [\n    {\n      \"name\": \"a\"\n    }\n  ],\n  \"edges\": []\n}");
}

// Such a weight does not survive a round trip: add_edge accepts infinity and the writer puts null
// in its place, but the reader insists on a number.
TEST(DocumentRoundTrip, NonFiniteWeightIsWrittenAsNullAndRefusedOnRead) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("a"));
  ASSERT_TRUE(dag.add_node("b"));
  ASSERT_TRUE(dag.add_edge("a", "b", INFINITY));
  auto text = dag.to_json();
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("\"weight\": null"), std::string::npos) << *text;
  auto back = SerializableGraph::deserialize(*text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().render(), "invalid type: null, expected f64 at line 14 column 20");
}

}  // namespace
}  // namespace kestal::dag
