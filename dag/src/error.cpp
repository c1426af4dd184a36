/*
 * Builds the display text of a DagError from its kind and carried text.
 */
#include "kestal/dag/error.hpp"

#include <fmt/format.h>

namespace kestal::dag {

std::string DagError::message() const {
  switch (kind_) {
    case Kind::CycleDetected: return fmt::format("Cycle detected: {}", text_);
    case Kind::NodeNotFound: return fmt::format("Node not found: {}", text_);
    case Kind::DuplicateNode: return fmt::format("Duplicate node: {}", text_);
    // The only kind with two names: from "a" to "b" gives "Edge not found: a -> b".
    case Kind::EdgeNotFound: return fmt::format("Edge not found: {} -> {}", text_, second_);
    case Kind::StaleNodeReference:
      return fmt::format(
          "Stale node reference: {} (the node was removed or replaced after the ref was created)",
          text_);
    case Kind::GraphError: return fmt::format("Graph error: {}", text_);
  }
  // Every enumerator returns inside the switch, so only a value outside the enum gets here.
  return text_;
}

}  // namespace kestal::dag
