// What the package hears of each handled outcome: one event through the
// queue object's _emit_event, then the middleware hooks of the task's chain.
// Runs with the interpreter lock held; never raises (failures are logged).
#pragma once

#include <string_view>
#include <vector>

#include "kestal/scheduler/job_result.hpp"

namespace kestal::py::worker {

// Whether the outcome is one that raises events (retrying, dead, cancelled).
bool has_events(const scheduler::JobOutcome& outcome);

void emit_job_events(const scheduler::JobOutcome& outcome);

// Tells the package which jobs completed, once their results are stored:
// one call of the queue object's `_on_jobs_completed` with the list of their
// ids, when it has one (a workflow tracker sets it to move its runs on).
// Completed jobs raise no event; this is how one waits on them without
// polling. Never raises (a failure is logged).
void tell_completed(const std::vector<std::string_view>& job_ids);

// Whether anything may hear of completed jobs: the queue object has an
// `_on_jobs_completed`, or that could not be looked up. Never raises.
bool completions_heard();

}  // namespace kestal::py::worker
