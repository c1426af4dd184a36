/*
 * Sorts listings in place: workers by latest start first, schedules by ascending name.
 */
#include "kestal/rules/listing_order.hpp"

#include <algorithm>
#include <string_view>

namespace kestal {

void order_workers(std::vector<WorkerInfo>& workers) {
  std::ranges::sort(workers, [](const WorkerInfo& a, const WorkerInfo& b) {
    // An absent start time sorts below every other (std::optional's order).
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    // The sort is not stable, so descending ids settle equal start times and keep the listing
    // repeatable.
    return std::string_view(a.worker_id) > std::string_view(b.worker_id);
  });
}

void order_schedules(std::vector<PeriodicEntry>& schedules) {
  std::ranges::sort(schedules, [](const PeriodicEntry& a, const PeriodicEntry& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
}

}  // namespace kestal
