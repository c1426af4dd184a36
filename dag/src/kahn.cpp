#include "kestal/dag/kahn.hpp"

#include <algorithm>
#include <deque>

namespace kestal::dag {

std::expected<std::vector<NodeIndex>, std::string> kahn_toposort(const DagGraph& graph) {
  const std::size_t n = graph.node_count();
  // Every edge counts, so parallel edges each hold their target back once.
  std::vector<std::size_t> in_degree(n, 0);
  for (const auto& edge : graph.edges()) ++in_degree[edge.target];

  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values: "B" < "a", and non-ASCII after ASCII.
  auto by_name = [&graph](NodeIndex a, NodeIndex b) { return graph.node(a) < graph.node(b); };

  std::vector<NodeIndex> ready;
  for (NodeIndex i = 0; i < n; ++i)
    if (in_degree[i] == 0) ready.push_back(i);
  std::ranges::stable_sort(ready, by_name);
  std::deque<NodeIndex> queue(ready.begin(), ready.end());

  std::vector<NodeIndex> result;
  result.reserve(n);
  std::vector<NodeIndex> successors;
  while (!queue.empty()) {
    NodeIndex node = queue.front();
    queue.pop_front();
    result.push_back(node);
    successors.clear();
    for (const auto& edge : graph.out_edges_newest_first(node)) successors.push_back(edge.target);
    std::ranges::stable_sort(successors, by_name);
    for (NodeIndex s : successors)
      if (--in_degree[s] == 0) queue.push_back(s);
  }
  if (result.size() < n) return std::unexpected(std::string("Graph contains a cycle"));
  return result;
}

}  // namespace kestal::dag
