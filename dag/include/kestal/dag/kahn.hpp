// Kahn's topological sort over the graph container.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "kestal/dag/dag.hpp"

namespace kestal::dag {

// Node indices in topological order, or "Graph contains a cycle". The initial
// ready set and each node's successors enter a strict FIFO queue in byte
// order of their names, so one graph always gives one order.
std::expected<std::vector<NodeIndex>, std::string> kahn_toposort(const DagGraph& graph);

}  // namespace kestal::dag
