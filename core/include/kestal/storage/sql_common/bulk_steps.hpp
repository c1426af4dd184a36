// The bulk cancellations (a queue's purge, a task's revocation, the expiry of
// due jobs) and the cascades that follow a job ended without success work in
// steps on the SQL stores: each step one write transaction of at most
// bulk_step_jobs() jobs, so that no transaction holds SQLite's write lock, or
// PostgreSQL's row locks, for long, and the caller's memory follows a step,
// not the size of the whole. On SQLite a pause follows each step, in which
// other processes' writers, which look for the lock only now and then, take
// their turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The most jobs one step ends: 500, or what a test set.
std::size_t bulk_step_jobs();

// After a step that held SQLite's write lock for `held`: the pause that lets
// the writers of other processes in. Nothing on PostgreSQL.
void between_steps(SqlConn c, std::chrono::steady_clock::duration held);

// For tests only (C++; nothing outside the engine sets them): a smaller step,
// a check run before each step's transaction, which may fail the step (as a
// store lost between two steps would), and a maintenance slice bounded by a
// number of cascade steps that end jobs rather than by its time. `what`
// names the step: "batch" for a bulk cancellation's read of its next jobs,
// "cascade" for a step of a cascade. Zero and an empty function restore the
// defaults.
struct BulkStepHooks {
  std::size_t step_jobs = 0;
  std::function<Result<void>(std::string_view what)> before_step;
  std::size_t maintenance_steps = 0;
};
void set_bulk_step_hooks(BulkStepHooks hooks);
// The maintenance's bound in steps that a test set, or 0.
std::size_t maintenance_steps_hook();
// Runs the hook's check, if one is set.
Result<void> check_before_step(std::string_view what);

}  // namespace kestal::storage::sql_common
