// Node and edge insertion and the search for the cycle an edge would close.
#include <algorithm>
#include <deque>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestal/common/try.hpp"
#include "kestal/dag/dag.hpp"

namespace kestal::dag {

// Grows a Dag while keeping it free of cycles. Callers name nodes, node_index turns names into
// graph slots, and add_edge inserts only once cycle_path has found no route from the edge's target
// back to its source. A successful insertion drops the cached order through invalidate_cache; a
// refused one returns before the graph is touched.
DagResult<NodeRef> Dag::add_node(std::string name) {
  if (name_to_index_.contains(name)) return std::unexpected(DagError::duplicate_node(std::move(name)));
  // Passes a copy, because both maps below still need the name; it is moved away only into the
  // returned NodeRef.
  NodeIndex idx = graph_.add_node(name);
  std::uint64_t id = next_node_id_++;
  name_to_index_.emplace(name, idx);
  name_to_id_.emplace(name, id);
  invalidate_cache();
  return NodeRef{std::make_shared<const std::string>(std::move(name)), id};
}

DagResult<NodeIndex> Dag::node_index(std::string_view name) const {
  auto it = name_to_index_.find(name);
  if (it == name_to_index_.end()) return std::unexpected(DagError::node_not_found(std::string(name)));
  return it->second;
}

DagResult<void> Dag::add_edge(std::string_view from, std::string_view to, std::optional<double> weight,
                              std::optional<std::string> label) {
  KESTAL_TRY_ASSIGN(auto source, node_index(from));
  KESTAL_TRY_ASSIGN(auto target, node_index(to));
  // For a -> b -> c, adding c -> a is refused with the path "a -> b -> c": it runs from the new
  // edge's target to its source, and the closing edge is not repeated. A second a -> b passes,
  // since parallel edges close no cycle.
  if (auto path = cycle_path(source, target)) {
    return std::unexpected(DagError::cycle_detected(fmt::format(
        "Edge {} -> {} would create a cycle: {}", from, to, fmt::join(node_names(*path), " -> "))));
  }
  graph_.add_edge(source, target, EdgeData{weight.value_or(1.0), std::move(label)});
  invalidate_cache();
  return {};
}

std::optional<std::vector<NodeIndex>> Dag::cycle_path(NodeIndex source, NodeIndex target) const {
  // A self-loop is a cycle of one node, and the search below would miss it: it compares edge
  // targets with the source, never the starting node itself.
  if (source == target) return std::vector<NodeIndex>{source};
  // Breadth-first from the target: an edge source -> target closes a cycle
  // exactly when the source is reachable from the target.
  constexpr NodeIndex kNoParent = static_cast<NodeIndex>(-1);
  std::vector<NodeIndex> parent(graph_.node_count(), kNoParent);
  std::vector<bool> visited(graph_.node_count(), false);
  std::deque<NodeIndex> queue{target};
  visited[target] = true;
  while (!queue.empty()) {
    NodeIndex n = queue.front();
    queue.pop_front();
    for (const auto& edge : graph_.out_edges_newest_first(n)) {
      NodeIndex e = edge.target;
      if (e == source) {
        // Collected backwards, from the source through the parents to the target, then reversed.
        // With source c and target a over a -> b -> c, it grows as c, b, a.
        std::vector<NodeIndex> path{source, n};
        for (NodeIndex at = n; at != target;) {
          at = parent[at];
          path.push_back(at);
        }
        std::ranges::reverse(path);
        return path;
      }
      // Marking on entry to the queue, not on removal, queues a node once and keeps its first
      // parent, so the reported path has the fewest edges.
      if (!visited[e]) {
        visited[e] = true;
        parent[e] = n;
        queue.push_back(e);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> Dag::node_names(const std::vector<NodeIndex>& indices) const {
  std::vector<std::string> names;
  names.reserve(indices.size());
  for (NodeIndex idx : indices) names.push_back(graph_.node(idx));
  return names;
}

}  // namespace kestal::dag
