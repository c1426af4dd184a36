// Task and queue policies of a worker run: PyTaskConfig values become the
// scheduler's TaskPolicy entries, and the queue_configs document its
// per-queue tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kestal/common/try.hpp"
#include "kestal/scheduler/config.hpp"
#include "kestal/scheduler/scheduler.hpp"
#include "worker/task_config.hpp"

namespace kestal::py::worker {

// Seconds to milliseconds: NaN, infinities and negatives give 0; truncated,
// saturating.
std::int64_t seconds_to_ms(double seconds);

// The policy of one configuration; a ValueError text when a rate_limit,
// retry_budget or on_excess is not usable.
std::optional<scheduler::TaskPolicy> task_policy(const TaskConfigValue& c, std::string& error);

// Fills the scheduler's per-queue tables from the document; a document that
// is not a JSON object is ignored as a whole.
void apply_queue_configs(scheduler::Scheduler& s, const std::string& document);

}  // namespace kestal::py::worker
