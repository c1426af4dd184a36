#include "kestal/storage/sql_common/bulk_steps.hpp"

#include <mutex>
#include <thread>

#include "kestal/statements/jobs_queries.hpp"

namespace kestal::storage::sql_common {

namespace {

struct StepHooks {
  std::mutex mutex;
  BulkStepHooks hooks;  // protected by mutex
};

StepHooks& step_hooks() {
  static auto& h = *new StepHooks;
  return h;
}

// A writer of another process that waits for SQLite's write lock looks for it
// again after a pause of at most 20 ms (the engine's busy wait; shorter while
// writes go on). A pause a little longer than that, after each quarter second
// of steps, lets in every such writer; between, a short one lets in those
// that look often.
constexpr auto kShortPause = std::chrono::milliseconds(1);
constexpr auto kLongPause = std::chrono::milliseconds(25);
constexpr auto kHeldBeforeLongPause = std::chrono::milliseconds(250);

}  // namespace

std::size_t bulk_step_jobs() {
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  return h.hooks.step_jobs ? h.hooks.step_jobs : static_cast<std::size_t>(statements::kJobMaintenanceBatch);
}

std::size_t maintenance_steps_hook() {
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  return h.hooks.maintenance_steps;
}

void between_steps(SqlConn c, std::chrono::steady_clock::duration held) {
  if (c.postgres()) return;
  // The lock time since the last long pause, per thread: a bulk call runs on
  // one thread from its first step to its last.
  thread_local std::chrono::steady_clock::duration since_long{};
  since_long += held;
  if (since_long >= kHeldBeforeLongPause) {
    since_long = {};
    std::this_thread::sleep_for(kLongPause);
    return;
  }
  std::this_thread::sleep_for(kShortPause);
}

void set_bulk_step_hooks(BulkStepHooks hooks) {
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  h.hooks = std::move(hooks);
}

Result<void> check_before_step(std::string_view what) {
  std::function<Result<void>(std::string_view)> check;
  {
    auto& h = step_hooks();
    std::lock_guard lock(h.mutex);
    check = h.hooks.before_step;
  }
  if (!check) return {};
  return check(what);
}

}  // namespace kestal::storage::sql_common
