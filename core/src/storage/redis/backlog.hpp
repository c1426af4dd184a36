// The backlog indexes of fan-out delivery jobs: per subscription, a sorted
// set of its Pending jobs (score created_at), a set of its Running jobs and a
// set of its dead-lettered jobs. They serve statistics only; the job-state
// paths keep them in step by appending these moves to their own pipelines.
// A job whose notes name no topic and subscription has no backlog entries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/storage/redis/connection.hpp"
#include "kestal/model/job.hpp"
#include "kestal/storage/redis/keys.hpp"

namespace kestal::storage::redis {

// Appends the moves of `job` to its new status.
void queue_subscription_backlog_moves(std::vector<Command>& cmds, const Keys& keys, const Job& job,
                                      JobStatus status);
// Sends the moves as a pipeline of their own; a failure is logged as a
// warning and otherwise ignored (the indexes catch up at the job's next move).
void reindex_subscription_backlog(Connection& c, const Keys& keys, const Job& job, JobStatus status);
// Appends the removal of a dead-letter entry's job from its dead set.
void remove_dead_backlog_entry(std::vector<Command>& cmds, const Keys& keys, const std::optional<std::string>& notes,
                               std::string_view job_id);

}  // namespace kestal::storage::redis
