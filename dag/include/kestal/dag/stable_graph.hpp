// A directed multigraph that only grows. Node and edge indices are slots
// handed out in insertion order and never move, so an index taken once stays
// valid for the graph's whole life.
#pragma once

#include <cstdint>
#include <ranges>
#include <utility>
#include <vector>

namespace kestal::dag {

using NodeIndex = std::uint32_t;
using EdgeIndex = std::uint32_t;

template <class N, class E>
class StableGraph {
 public:
  struct Edge {
    NodeIndex source;
    NodeIndex target;
    E weight;
  };

  NodeIndex add_node(N weight) {
    auto idx = static_cast<NodeIndex>(nodes_.size());
    nodes_.push_back(std::move(weight));
    out_.emplace_back();
    return idx;
  }

  // Both ends must be live nodes of this graph.
  EdgeIndex add_edge(NodeIndex source, NodeIndex target, E weight) {
    auto idx = static_cast<EdgeIndex>(edges_.size());
    edges_.push_back(Edge{source, target, std::move(weight)});
    out_[source].push_back(idx);
    return idx;
  }

  std::size_t node_count() const { return nodes_.size(); }
  std::size_t edge_count() const { return edges_.size(); }

  const N& node(NodeIndex idx) const { return nodes_[idx]; }
  const Edge& edge(EdgeIndex idx) const { return edges_[idx]; }

  // All nodes and all edges in slot (insertion) order.
  const std::vector<N>& nodes() const { return nodes_; }
  const std::vector<Edge>& edges() const { return edges_; }

  // The outgoing edges of a node, the one added last first.
  auto out_edges_newest_first(NodeIndex idx) const {
    return out_[idx] | std::views::reverse |
           std::views::transform([this](EdgeIndex e) -> const Edge& { return edges_[e]; });
  }

  std::size_t out_degree(NodeIndex idx) const { return out_[idx].size(); }

 private:
  std::vector<N> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::vector<EdgeIndex>> out_;  // per node, edge slots in insertion order
};

}  // namespace kestal::dag
