// Between a Dag and its document records.
#include <fmt/format.h>

#include "kestal/common/try.hpp"
#include "kestal/dag/dag.hpp"
#include "kestal/dag/document.hpp"

namespace kestal::dag {

// Converts a Dag to document records and JSON text, and rebuilds one from records. Slots become
// names on the way out; on the way in the records are replayed through add_node and add_edge, so
// those methods' checks apply to documents too.
SerializableGraph Dag::to_serializable() const {
  SerializableGraph out;
  out.nodes.reserve(graph_.node_count());
  // Slot order is kept, so replaying the records hands every node its old index again.
  for (const auto& name : graph_.nodes()) out.nodes.push_back(SerializableNode{name, std::nullopt});
  out.edges.reserve(graph_.edge_count());
  for (const auto& edge : graph_.edges()) {
    out.edges.push_back(SerializableEdge{graph_.node(edge.source), graph_.node(edge.target),
                                         edge.weight.weight, edge.weight.label});
  }
  return out;
}

DagResult<std::string> Dag::to_json() const {
  std::string text;
  text.reserve(128);
  if (auto ok = write_serializable_graph_json(text, to_serializable()); !ok) {
    return std::unexpected(
        DagError::graph_error(fmt::format("JSON serialization failed: {}", ok.error().render())));
  }
  return text;
}

DagResult<Dag> Dag::from_serializable(SerializableGraph graph) {
  Dag dag;
  // All nodes before any edge, so a repeated name is reported first.
  for (auto& node : graph.nodes) {
    KESTAL_TRY(dag.add_node(std::move(node.name)));
  }
  for (auto& edge : graph.edges) {
    // An unknown end or a cycle stops the rebuild with add_edge's error, and the partly filled dag
    // is discarded.
    KESTAL_TRY(dag.add_edge(edge.from, edge.to, edge.weight, std::move(edge.label)));
  }
  return dag;
}

}  // namespace kestal::dag
