/*
 * Exercises how a Dag is put together and how it refuses bad input. Most tests go through build(),
 * which adds nodes before edges, then change the graph and compare three pieces of observable
 * state: the counts, the generation number, and whether a topological order is cached. A
 * successful change raises the generation and drops the cached order, while a refused one must
 * leave both alone. The parameterised suite pins down the exact text of refused edges, including
 * which cycle path is named. The remaining tests cover indices, cycle_path(), moving a Dag and the
 * DagError messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kestal/dag/dag.hpp"

namespace kestal::dag {
namespace {

using EdgeList = std::vector<std::pair<std::string, std::string>>;

// Builds a graph from node names and edges; every step must succeed.
Dag build(const std::vector<std::string>& nodes, const EdgeList& edges) {
  // ASSERT macros return from the function without a value, so a helper that returns a Dag has to
  // use EXPECT. A failed step is reported and the building goes on.
  Dag dag;
  for (const auto& n : nodes) EXPECT_TRUE(dag.add_node(n).has_value()) << n;
  // Edges come second because add_edge refuses an end that is not yet a node.
  for (const auto& [from, to] : edges) EXPECT_TRUE(dag.add_edge(from, to).has_value()) << from << "->" << to;
  return dag;
}

// One edge that add_edge must refuse, with the graph it is tried on.
struct RefusedEdge {
  // Also becomes the suffix of the test name, so it must be unique in the suite and hold only
  // letters and digits.
  const char* name;
  std::vector<std::string> nodes;
  // Must be free of cycles and use only the names in nodes, since build() expects each insertion
  // to succeed. The order matters: it decides which of two equally short paths is reported.
  EdgeList edges;
  // Source first, then target.
  std::pair<std::string, std::string> refused;
  DagError::Kind kind;
  // Compared for equality, so a change of wording or spacing in the library shows up here.
  std::string message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusedEdge. Failures then show the case name instead of a byte dump.
void PrintTo(const RefusedEdge& c, std::ostream* os) { *os << c.name; }

class RefusedEdgeTest : public ::testing::TestWithParam<RefusedEdge> {};

TEST_P(RefusedEdgeTest, ReportsExactMessageAndLeavesGraphUnchanged) {
  const auto& c = GetParam();
  Dag dag = build(c.nodes, c.edges);
  // Fills the order cache. Without this sort order_cached() would be false from the start and the
  // last check could not tell a kept cache from an emptied one.
  ASSERT_TRUE(dag.topological_sort().has_value());
  const auto generation = dag.generation();
  const auto edges_before = dag.edge_count();

  // Weight and label are given so that the call is a complete insertion, refused only because of
  // its two ends.
  auto r = dag.add_edge(c.refused.first, c.refused.second, 2.5, std::string("lbl"));
  // Must stop the test on failure, because error() below is only meaningful on a failed result.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), c.kind);
  EXPECT_EQ(r.error().message(), c.message);

  EXPECT_EQ(dag.generation(), generation);
  EXPECT_EQ(dag.edge_count(), edges_before);
  EXPECT_TRUE(dag.order_cached()) << "a failed insertion must not empty the order cache";
}

// The reported path runs from the refused edge's target to its source, along edges already
// present: with a->b and b->c in place, c->a gives "a -> b -> c". The two diamond cases differ
// only in the order of a->b and a->c, and the path follows whichever was added later. A missing
// source is reported before a missing target. With empty names the message keeps its spaces, which
// leaves two in a row around the arrow and one at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedEdgeTest,
    ::testing::Values(
        RefusedEdge{"EmptyGraphSourceMissing", {}, {}, {"x", "y"}, DagError::Kind::NodeNotFound,
                    "Node not found: x"},
        RefusedEdge{"TargetMissing", {"x"}, {}, {"x", "y"}, DagError::Kind::NodeNotFound, "Node not found: y"},
        RefusedEdge{"SourceReportedBeforeTarget", {}, {}, {"p", "q"}, DagError::Kind::NodeNotFound,
                    "Node not found: p"},
        RefusedEdge{"SelfEdge", {"a"}, {}, {"a", "a"}, DagError::Kind::CycleDetected,
                    "Cycle detected: Edge a -> a would create a cycle: a"},
        RefusedEdge{"TwoCycle", {"a", "b"}, {{"a", "b"}}, {"b", "a"}, DagError::Kind::CycleDetected,
                    "Cycle detected: Edge b -> a would create a cycle: a -> b"},
        RefusedEdge{"ThreeCycle", {"a", "b", "c"}, {{"a", "b"}, {"b", "c"}}, {"c", "a"},
                    DagError::Kind::CycleDetected, "Cycle detected: Edge c -> a would create a cycle: a -> b -> c"},
        // Both a-b-d and a-c-d are shortest; the newer edge a->c is searched first.
        RefusedEdge{"DiamondNewestEdgeFirst",
                    {"a", "b", "c", "d"},
                    {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}},
                    {"d", "a"},
                    DagError::Kind::CycleDetected,
                    "Cycle detected: Edge d -> a would create a cycle: a -> c -> d"},
        RefusedEdge{"DiamondOtherInsertionOrder",
                    {"a", "b", "c", "d"},
                    {{"a", "c"}, {"a", "b"}, {"b", "d"}, {"c", "d"}},
                    {"d", "a"},
                    DagError::Kind::CycleDetected,
                    "Cycle detected: Edge d -> a would create a cycle: a -> b -> d"},
        // The shortest path wins over a longer one found through a newer edge.
        RefusedEdge{"ShortestPathWins",
                    {"a", "b", "c", "d"},
                    {{"a", "d"}, {"a", "b"}, {"b", "c"}, {"c", "d"}},
                    {"d", "a"},
                    DagError::Kind::CycleDetected,
                    "Cycle detected: Edge d -> a would create a cycle: a -> d"},
        // Only the part of the graph reachable from the target is searched.
        RefusedEdge{"PathThroughMiddle",
                    {"s", "m", "t", "x"},
                    {{"m", "s"}, {"x", "m"}, {"t", "x"}},
                    {"s", "t"},
                    DagError::Kind::CycleDetected,
                    "Cycle detected: Edge s -> t would create a cycle: t -> x -> m -> s"},
        RefusedEdge{"EmptyNameSelfEdge", {""}, {}, {"", ""}, DagError::Kind::CycleDetected,
                    "Cycle detected: Edge  ->  would create a cycle: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DagConstruction, DuplicateNodeIsRefusedWithoutChange) {
  Dag dag;
  auto first = dag.add_node("a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first->name, "a");
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(dag.generation(), 1u);

  // The refusal must leave the count at 1 and the generation at 1, the values after the first
  // insertion.
  auto again = dag.add_node("a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), DagError::Kind::DuplicateNode);
  EXPECT_EQ(again.error().message(), "Duplicate node: a");
  EXPECT_EQ(dag.node_count(), 1u);
  EXPECT_EQ(dag.generation(), 1u);

  auto second = dag.add_node("b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, 1u) << "a refused name must not use up an id";
}

// Traces the counter: two nodes give 2, the edge gives 3 and the explicit invalidation gives 4.
// Sorting fills the cache without counting as a change.
TEST(DagConstruction, EveryChangeRaisesGenerationByOneAndEmptiesCache) {
  Dag dag;
  EXPECT_EQ(dag.generation(), 0u);
  EXPECT_FALSE(dag.order_cached());
  ASSERT_TRUE(dag.add_node("a"));
  ASSERT_TRUE(dag.add_node("b"));
  EXPECT_EQ(dag.generation(), 2u);
  ASSERT_TRUE(dag.topological_sort());
  EXPECT_TRUE(dag.order_cached());
  ASSERT_TRUE(dag.add_edge("a", "b"));
  EXPECT_EQ(dag.generation(), 3u);
  EXPECT_FALSE(dag.order_cached());
  // Fills the cache again, so that invalidate_cache() has something to empty.
  ASSERT_TRUE(dag.topological_sort());
  dag.invalidate_cache();
  EXPECT_EQ(dag.generation(), 4u);
  EXPECT_FALSE(dag.order_cached());
}

TEST(DagConstruction, EdgesKeepWeightLabelAndParallelCopies) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Dag dag = build({"a", "b", "c"}, {});
  ASSERT_TRUE(dag.add_edge("a", "b"));
  ASSERT_TRUE(dag.add_edge("a", "b"));  // repeated edges are allowed
  ASSERT_TRUE(dag.add_edge("b", "c", -0.25, std::string("x")));
  ASSERT_TRUE(dag.add_edge("a", "c", nan, std::string("")));

  // Edges are listed in insertion order, so position 0 is the first a->b and position 3 the NaN
  // edge. Their ends are node indices: a is 0, b is 1, c is 2.
  const auto& edges = dag.graph().edges();
  ASSERT_EQ(edges.size(), 4u);
  EXPECT_EQ(edges[0].source, 0u);
  EXPECT_EQ(edges[0].target, 1u);
  // An omitted weight becomes 1.0, and an omitted label stays absent.
  EXPECT_EQ(edges[0].weight.weight, 1.0);
  EXPECT_FALSE(edges[0].weight.label.has_value());
  EXPECT_EQ(edges[1].source, 0u);
  EXPECT_EQ(edges[1].target, 1u);
  EXPECT_EQ(edges[2].weight.weight, -0.25);
  EXPECT_EQ(edges[2].weight.label, std::optional<std::string>("x"));
  // NaN compares unequal to itself, so EXPECT_EQ could not succeed here.
  EXPECT_TRUE(std::isnan(edges[3].weight.weight));
  // An empty label is a present label, distinct from none.
  EXPECT_EQ(edges[3].weight.label, std::optional<std::string>(""));
}

TEST(DagConstruction, NodeIndicesFollowInsertionAndNamesMapBack) {
  // The names are neither sorted nor plain ASCII, and one is empty, so index order can only come
  // from insertion.
  Dag dag = build({"zeta", "", "alpha", "\xc3\xa9t\xc3\xa9"}, {});
  for (NodeIndex i = 0; i < 4; ++i) {
    auto idx = dag.node_index(dag.graph().node(i));
    ASSERT_TRUE(idx.has_value());
    EXPECT_EQ(*idx, i);
  }
  // The result follows the request, repeats included: 2, 0, 2, 1 gives alpha, zeta, alpha and the
  // empty name.
  EXPECT_EQ(dag.node_names({2, 0, 2, 1}), (std::vector<std::string>{"alpha", "zeta", "alpha", ""}));
  auto missing = dag.node_index("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Node not found: nope");
}

// The arguments are source and target of a proposed edge, and the answer is the existing path from
// target back to source. For c->a, cycle_path(2, 0), that is 0, 1, 2. A self-edge gives the single
// node, and no path means the edge would close no cycle.
TEST(DagConstruction, CyclePathOnlyWhenSourceReachableFromTarget) {
  Dag dag = build({"a", "b", "c", "d"}, {{"a", "b"}, {"b", "c"}, {"a", "d"}});
  EXPECT_EQ(dag.cycle_path(2, 0), (std::vector<NodeIndex>{0, 1, 2}));
  EXPECT_EQ(dag.cycle_path(3, 3), (std::vector<NodeIndex>{3}));
  EXPECT_FALSE(dag.cycle_path(0, 2).has_value());  // forward edge
  EXPECT_FALSE(dag.cycle_path(3, 1).has_value());  // sibling branches
  EXPECT_FALSE(dag.cycle_path(2, 3).has_value());
}

TEST(DagConstruction, MovedDagKeepsGraphAndCache) {
  Dag dag = build({"b", "a"}, {{"b", "a"}});
  ASSERT_TRUE(dag.topological_sort());
  Dag moved = std::move(dag);
  EXPECT_EQ(moved.node_count(), 2u);
  EXPECT_TRUE(moved.order_cached());
  // Two nodes and one edge, carried over by the move.
  EXPECT_EQ(moved.generation(), 3u);
  // Needs both the name lookup and the edges of the moved graph, so it shows that they still work
  // together.
  auto again = moved.add_edge("a", "b");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Cycle detected: Edge a -> b would create a cycle: b -> a");
}

TEST(DagError, MessagesOfEveryVariant) {
  struct Case {
    DagError error;
    std::string message;
  };
  // Each factory takes only the variable part, and the surrounding text comes from DagError. The
  // generic graph_error keeps its argument whole behind the prefix.
  const std::vector<Case> cases = {
      {DagError::cycle_detected("Graph contains a cycle"), "Cycle detected: Graph contains a cycle"},
      {DagError::node_not_found("n"), "Node not found: n"},
      {DagError::duplicate_node("d"), "Duplicate node: d"},
      {DagError::edge_not_found("a", "b"), "Edge not found: a -> b"},
      {DagError::stale_node_reference("r"),
       "Stale node reference: r (the node was removed or replaced after the ref was created)"},
      {DagError::graph_error("JSON serialization failed: x"), "Graph error: JSON serialization failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace kestal::dag
