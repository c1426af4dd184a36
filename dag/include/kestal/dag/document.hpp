// The graph document: the JSON text that carries a Dag from the workflow
// builder to storage and back. Definitions are compared on the stored bytes,
// so the pretty layout written here is fixed to the byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/common/json.hpp"

namespace kestal::dag {

struct SerializableNode {
  std::string name;
  // One JSON value as text, exactly as read; absent when missing or null.
  // A Dag has no place for it.
  std::optional<std::string> payload;

  static json::Expected<SerializableNode> deserialize(std::string_view text);
  friend bool operator==(const SerializableNode&, const SerializableNode&) = default;
};

struct SerializableEdge {
  std::string from;
  std::string to;
  double weight = 1.0;
  std::optional<std::string> label;

  static json::Expected<SerializableEdge> deserialize(std::string_view text);
  friend bool operator==(const SerializableEdge&, const SerializableEdge&) = default;
};

struct SerializableGraph {
  std::vector<SerializableNode> nodes;
  std::vector<SerializableEdge> edges;

  // Strict reading of one document: each record as an object (unknown keys
  // skipped) or as an array of exactly its field values.
  static json::Expected<SerializableGraph> deserialize(std::string_view text);
  friend bool operator==(const SerializableGraph&, const SerializableGraph&) = default;
};

enum class Layout {
  Pretty,   // two-space indent, one member per line; the stored form
  Compact,  // no whitespace at all
};

// Appends the document. Fails only when a node's payload is not one JSON value.
json::Expected<void> write_serializable_graph_json(std::string& out, const SerializableGraph& graph,
                                                   Layout layout = Layout::Pretty);

}  // namespace kestal::dag
