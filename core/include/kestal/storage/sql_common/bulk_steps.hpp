// The bulk cancellations (a queue's purge, a task's revocation, the expiry of
// due jobs) and the cascades that follow a job ended without success work in
// steps on the SQL stores: each step one write transaction of at most
// bulk_step_jobs() jobs, so that no transaction holds SQLite's write lock, or
// PostgreSQL's row locks, for long, and the caller's memory follows a step,
// not the size of the whole. On SQLite a step is bounded by its time as well
// (step_jobs()), and a pause follows each step, in which other processes'
// writers, which look for the lock only now and then, take their turns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// The most jobs one step ends: 500, or what a test set.
std::size_t bulk_step_jobs();

// The steps whose size step_jobs() finds, each kind on its own: a bulk
// cancellation's batches, and the steps of the cascades that follow them.
enum class StepKind : std::uint8_t { Batch, Cascade };

// How long a step on SQLite holds the write lock at most, as near as its size
// can say: every other writer waits for that lock, and gives up once no write
// has finished for the busy timeout (5 s), so a step must end well within
// that however slow the machine.
inline constexpr std::chrono::milliseconds kStepShare{100};

// The most jobs the next step of `kind` takes. On PostgreSQL, where a step
// holds its own rows only, bulk_step_jobs(). On SQLite as many as fit in the
// step's time share (kStepShare), found by the steps of that kind before it
// in this process (step_took()), whatever call made them: the process's first
// step takes a fiftieth of bulk_step_jobs(), and no step more than that.
std::size_t step_jobs(SqlConn c, StepKind kind);

// After a step of `kind` that took `jobs` jobs (a cascade's: looked at) and
// held SQLite's write lock for `held`: one that held it longer than its time
// share makes the next as much smaller (one job at least); one that took its
// full size in less than half of it, twice as large. Nothing on PostgreSQL.
void step_took(SqlConn c, StepKind kind, std::size_t jobs, std::chrono::steady_clock::duration held);

// Runs `body(SqlConn)` as one step: a write transaction of its own (IMMEDIATE
// on SQLite). `held` is set to the time it held the write lock, from the end
// of its BEGIN (the wait for the lock is not the step's) to the end of its
// COMMIT; it is left as it was when the BEGIN failed.
template <class F>
auto step_transaction(SqlConn c, std::chrono::steady_clock::duration& held, F&& body)
    -> std::invoke_result_t<F, SqlConn> {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> began;
  auto r = c.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    if (!began) began = Clock::now();
    return body(tx);
  });
  if (began) held = Clock::now() - *began;
  return r;
}

// After a step that held SQLite's write lock for `held`: the pause that lets
// the writers of other processes in. Nothing on PostgreSQL.
void between_steps(SqlConn c, std::chrono::steady_clock::duration held);

// For tests only (C++; nothing outside the engine sets them): a smaller step,
// a check run before each step's transaction, which may fail the step (as a
// store lost between two steps would), a maintenance slice bounded by a
// number of cascade steps that end jobs rather than by its time, a time share
// of a step's own, and a call inside each step's transaction with the jobs
// it takes (a bulk cancellation's: read; a cascade's: looked at), which may
// make the step as slow as a test needs. A smaller step is the size of every
// step, whatever its time, unless a time share is set too: the sizes then
// follow the steps' times as they do without hooks, up to that step. `what`
// names the step: "batch" for a bulk cancellation's read of its next jobs,
// "cascade" for a step of a cascade. Zero and an empty function restore the
// defaults. Setting the hooks starts the sizes of step_jobs() afresh.
struct BulkStepHooks {
  std::size_t step_jobs = 0;
  std::function<Result<void>(std::string_view what)> before_step;
  std::size_t maintenance_steps = 0;
  std::chrono::milliseconds step_share{0};
  std::function<void(std::string_view what, std::size_t jobs)> in_step;
};
void set_bulk_step_hooks(BulkStepHooks hooks);
// The maintenance's bound in steps that a test set, or 0.
std::size_t maintenance_steps_hook();
// Runs the hook's check, if one is set.
Result<void> check_before_step(std::string_view what);
// Runs the hook's call inside a step, if one is set.
void inside_step(std::string_view what, std::size_t jobs);

}  // namespace kestal::storage::sql_common
