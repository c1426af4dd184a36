/*
 * Checks the order that topological sorting gives a graph of named nodes. The parameterised cases
 * build a Dag, sort it and compare names with a fixed list, so tie-breaking is pinned as well as
 * edge direction. The remaining tests cover when the cached order is kept or dropped, how
 * kahn_toposort reports cycles, and whether threads sorting one shared Dag get equal results.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/dag/dag.hpp"
#include "kestal/dag/kahn.hpp"

namespace kestal::dag {
namespace {

// Nodes are added in the listed order, and an edge {f, t} puts f before t. The name becomes part
// of the gtest test name, so it must be unique and hold only letters and digits.
struct OrderCase {
  const char* name;
  std::vector<std::string> nodes;
  std::vector<std::pair<std::string, std::string>> edges;
  std::vector<std::string> order;
};

std::vector<std::string> names_of(const std::vector<OrderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class OrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(OrderTest, GivesTheDeterministicOrder) {
  const auto& c = GetParam();
  Dag dag;
  for (const auto& n : c.nodes) ASSERT_TRUE(dag.add_node(n));
  for (const auto& [f, t] : c.edges) ASSERT_TRUE(dag.add_edge(f, t));
  auto order = dag.topological_sort();
  ASSERT_OK(order);
  EXPECT_EQ(names_of(*order), c.order);
  // Names alone could match while indices pointed elsewhere, so each index is looked up in the
  // graph too.
  for (const auto& e : *order) EXPECT_EQ(dag.graph().node(e.index), e.name);
}

// Roots queue by name, and so do the successors one node releases. In FifoNotPriority the queue
// starts as b, c; b appends d, then c appends a, giving b, c, d, a, where a min-heap would give b,
// c, a, d. NonAsciiAfterAscii needs bytes compared as unsigned: 0xc3 follows 'z'.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrderTest,
    ::testing::Values(
        OrderCase{"Empty", {}, {}, {}},
        OrderCase{"NoEdgesSortedByName", {"c", "a", "b"}, {}, {"a", "b", "c"}},
        // d becomes ready while c still waits, so FIFO puts d before a.
        OrderCase{"FifoNotPriority", {"a", "b", "c", "d"}, {{"b", "d"}, {"c", "a"}}, {"b", "c", "d", "a"}},
        OrderCase{"SuccessorsSortedZThenM", {"r", "z", "m"}, {{"r", "z"}, {"r", "m"}}, {"r", "m", "z"}},
        OrderCase{"SuccessorsSortedMThenZ", {"r", "z", "m"}, {{"r", "m"}, {"r", "z"}}, {"r", "m", "z"}},
        OrderCase{"ByteOrder", {"abc", "a", "ab", "B"}, {}, {"B", "a", "ab", "abc"}},
        OrderCase{"NonAsciiAfterAscii", {"a\xc3\xa9", "az", "A", ""}, {}, {"", "A", "az", "a\xc3\xa9"}},
        OrderCase{"ParallelEdges", {"b", "a"}, {{"a", "b"}, {"a", "b"}}, {"a", "b"}},
        OrderCase{"Diamond", {"d", "c", "b", "a"}, {{"a", "c"}, {"a", "b"}, {"b", "d"}, {"c", "d"}},
                  {"a", "b", "c", "d"}},
        // A late-ready node with a small name still waits behind earlier ones.
        OrderCase{"ChainAgainstRoots",
                  {"x", "y", "a", "m"},
                  {{"x", "a"}, {"y", "m"}},
                  {"x", "y", "a", "m"}},
        OrderCase{"FanIn", {"c", "b", "a", "z"}, {{"a", "z"}, {"c", "z"}, {"b", "z"}}, {"a", "b", "c", "z"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopologicalOrder, CachedUntilTheGraphChanges) {
  Dag dag;
  ASSERT_TRUE(dag.add_node("b"));
  ASSERT_TRUE(dag.add_node("a"));
  EXPECT_FALSE(dag.order_cached());
  auto first = dag.topological_sort();
  ASSERT_TRUE(first);
  EXPECT_TRUE(dag.order_cached());
  auto second = dag.topological_sort();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // Each call hands out its own copy; changing one leaves the cache intact.
  (*second)[0].name = "changed";
  second->pop_back();
  EXPECT_EQ(*dag.topological_sort(), *first);

  ASSERT_TRUE(dag.add_node("0"));
  EXPECT_FALSE(dag.order_cached());
  auto third = dag.topological_sort();
  ASSERT_TRUE(third);
  EXPECT_EQ(names_of(*third), (std::vector<std::string>{"0", "a", "b"}));
  // Now "0" must wait for b, so it moves from first to last; a stale cache would still return it
  // first.
  ASSERT_TRUE(dag.add_edge("b", "0"));
  EXPECT_EQ(names_of(*dag.topological_sort()), (std::vector<std::string>{"a", "b", "0"}));
}

// An empty result must count as cached, so emptiness cannot double as the sign for "not computed
// yet".
TEST(TopologicalOrder, EmptyGraphIsCachedToo) {
  Dag dag;
  auto order = dag.topological_sort();
  ASSERT_TRUE(order);
  EXPECT_TRUE(order->empty());
  EXPECT_TRUE(dag.order_cached());
}

TEST(TopologicalOrder, KahnRefusesACycleBuiltBehindTheDagsBack) {
  DagGraph g;
  auto a = g.add_node("a");
  auto b = g.add_node("b");
  auto c = g.add_node("c");
  g.add_edge(a, b, {});
  g.add_edge(b, c, {});
  g.add_edge(c, b, {});
  // Only a starts with no incoming edge. Removing it takes b from two incoming edges to one, and b
  // and c then hold each other back.
  auto r = kahn_toposort(g);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Graph contains a cycle");

  DagGraph self;
  auto s = self.add_node("s");
  self.add_edge(s, s, {});
  EXPECT_FALSE(kahn_toposort(self).has_value());
}

TEST(TopologicalOrder, ConcurrentReadersAgree) {
  Dag dag;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(dag.add_node("n" + std::to_string(i)));
  // Node i hangs under i / 2, so n199 hangs under n99; the parent's number is always smaller,
  // which rules out cycles.
  for (int i = 1; i < 200; ++i) ASSERT_TRUE(dag.add_edge("n" + std::to_string(i / 2), "n" + std::to_string(i)));

  constexpr int kThreads = 4;
  // Nothing has sorted this Dag yet, so releasing the threads together lets their first calls meet
  // an empty cache.
  std::barrier start(kThreads);
  std::vector<std::vector<OrderEntry>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int k = 0; k < 20; ++k) {
        auto r = dag.topological_sort();
        // Each thread writes only its own slot and the outer vector never resizes, so no lock is
        // needed; join() makes the results visible below.
        if (r) results[t] = std::move(*r);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(results[0].size(), 200u);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]);
  // Every node comes after its parent.
  std::vector<std::size_t> pos(200);
  for (std::size_t i = 0; i < results[0].size(); ++i) pos[results[0][i].index] = i;
  // Relies on node "n" + i having index i, from the order of insertion.
  for (int i = 1; i < 200; ++i) EXPECT_LT(pos[i / 2], pos[i]);
}

}  // namespace
}  // namespace kestal::dag
