// A directed acyclic graph of uniquely named nodes with weighted, optionally
// labelled edges. Insertion refuses anything that would close a cycle, so the
// graph is acyclic at every moment; its topological order is cached until the
// next change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestal/dag/document.hpp"
#include "kestal/dag/error.hpp"
#include "kestal/dag/stable_graph.hpp"

namespace kestal::dag {

struct EdgeData {
  double weight = 1.0;  // stored as given, not validated (non-finite included)
  std::optional<std::string> label;
};

using DagGraph = StableGraph<std::string, EdgeData>;

struct NodeRef {
  std::shared_ptr<const std::string> name;
  std::uint64_t id = 0;
};

struct OrderEntry {
  std::string name;
  NodeIndex index = 0;
  friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};

class Dag {
 public:
  Dag() = default;
  // Moving needs exclusive use of the source, like every change.
  Dag(Dag&& other) noexcept;
  Dag& operator=(Dag&& other) noexcept;
  Dag(const Dag&) = delete;
  Dag& operator=(const Dag&) = delete;

  // Changes: the caller gives exclusive use. A failed call changes nothing.
  DagResult<NodeRef> add_node(std::string name);
  DagResult<void> add_edge(std::string_view from, std::string_view to,
                           std::optional<double> weight = std::nullopt,
                           std::optional<std::string> label = std::nullopt);
  void invalidate_cache();

  DagResult<NodeIndex> node_index(std::string_view name) const;
  // The path an edge source -> target would close, from target to source;
  // nullopt when the edge is safe.
  std::optional<std::vector<NodeIndex>> cycle_path(NodeIndex source, NodeIndex target) const;
  std::vector<std::string> node_names(const std::vector<NodeIndex>& indices) const;

  // Every node once, each after all nodes with an edge to it; ties broken by
  // byte order of names. Safe to call from several threads at once.
  DagResult<std::vector<OrderEntry>> topological_sort() const;

  // The document records of this graph, nodes and edges in insertion order.
  SerializableGraph to_serializable() const;
  // The pretty document text.
  DagResult<std::string> to_json() const;
  static DagResult<Dag> from_serializable(SerializableGraph graph);

  const DagGraph& graph() const { return graph_; }
  std::size_t node_count() const { return graph_.node_count(); }
  std::size_t edge_count() const { return graph_.edge_count(); }
  std::uint64_t generation() const { return generation_; }
  // Whether a topological order for the current generation is held.
  bool order_cached() const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  struct OrderCache {
    mutable std::shared_mutex lock;
    std::optional<std::vector<OrderEntry>> order;
    std::uint64_t generation = 0;
  };

  DagGraph graph_;
  NameMap<NodeIndex> name_to_index_;
  NameMap<std::uint64_t> name_to_id_;
  std::uint64_t next_node_id_ = 0;
  std::uint64_t generation_ = 0;
  mutable OrderCache cache_;
};

}  // namespace kestal::dag
