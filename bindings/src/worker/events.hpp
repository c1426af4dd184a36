// What the package hears of each handled outcome: one event through the
// queue object's _emit_event, then the middleware hooks of the task's chain.
// Runs with the interpreter lock held; never raises (failures are logged).
#pragma once

#include "kestal/scheduler/job_result.hpp"

namespace kestal::py::worker {

// Whether the outcome is one that raises events (retrying, dead, cancelled).
bool has_events(const scheduler::JobOutcome& outcome);

void emit_job_events(const scheduler::JobOutcome& outcome);

}  // namespace kestal::py::worker
