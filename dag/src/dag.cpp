// The graph type itself: moving and the order cache.
#include <mutex>

#include "kestal/dag/dag.hpp"

namespace kestal::dag {

// Moves a Dag and decides whether its cached topological order still fits the graph. Each change
// raises generation_, and a cached order counts only while its own generation equals it. Both
// moves therefore carry the order and its generation together with the graph.
Dag::Dag(Dag&& other) noexcept
    : graph_(std::move(other.graph_)),
      name_to_index_(std::move(other.name_to_index_)),
      name_to_id_(std::move(other.name_to_id_)),
      next_node_id_(other.next_node_id_),
      generation_(other.generation_) {
  std::unique_lock lk(other.cache_.lock);
  cache_.order = std::move(other.cache_.order);
  cache_.generation = other.cache_.generation;
  // A moved-from optional still holds a value, so without the reset the source would keep an
  // emptied order under a matching generation.
  other.cache_.order.reset();
}

Dag& Dag::operator=(Dag&& other) noexcept {
  if (this == &other) return *this;
  graph_ = std::move(other.graph_);
  name_to_index_ = std::move(other.name_to_index_);
  name_to_id_ = std::move(other.name_to_id_);
  next_node_id_ = other.next_node_id_;
  generation_ = other.generation_;
  // scoped_lock takes both locks with deadlock avoidance, so their order here does not matter.
  std::scoped_lock lk(cache_.lock, other.cache_.lock);
  cache_.order = std::move(other.cache_.order);
  cache_.generation = other.cache_.generation;
  other.cache_.order.reset();
  return *this;
}

void Dag::invalidate_cache() {
  ++generation_;
  std::unique_lock lk(cache_.lock);
  cache_.order.reset();
}

bool Dag::order_cached() const {
  std::shared_lock lk(cache_.lock);
  return cache_.order.has_value() && cache_.generation == generation_;
}

}  // namespace kestal::dag
