// The order of the two listings no index serves: the registered workers and
// the periodic schedules. Each store reads them as it holds them (an SQL
// table without ORDER BY, a Redis set or key scan); these put them in one
// order, the same on every store: texts compare by their bytes, so that no
// database collation decides.
#pragma once

#include <vector>

#include "kestal/model/topic_documents.hpp"
#include "kestal/model/worker.hpp"

namespace kestal {

// Newest started first; of one start time (or of none, last), the greater id
// first, as the job listings order the jobs of one time.
void order_workers(std::vector<WorkerInfo>& workers);

// By name.
void order_schedules(std::vector<PeriodicEntry>& schedules);

}  // namespace kestal
