// The cached topological order of a Dag.
#include <mutex>

#include "kestal/dag/dag.hpp"
#include "kestal/dag/kahn.hpp"

namespace kestal::dag {

DagResult<std::vector<OrderEntry>> Dag::topological_sort() const {
  {
    std::shared_lock lk(cache_.lock);
    if (cache_.order && cache_.generation == generation_) return *cache_.order;
  }
  // Sorted without the lock held: readers that race here compute equal orders.
  auto order = kahn_toposort(graph_);
  if (!order) return std::unexpected(DagError::cycle_detected(std::move(order.error())));
  std::vector<OrderEntry> entries;
  entries.reserve(order->size());
  for (NodeIndex idx : *order) entries.push_back(OrderEntry{graph_.node(idx), idx});
  {
    std::unique_lock lk(cache_.lock);
    cache_.generation = generation_;
    cache_.order = entries;
  }
  return entries;
}

}  // namespace kestal::dag
