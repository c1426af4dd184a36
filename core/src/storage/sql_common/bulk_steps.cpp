#include "kestal/storage/sql_common/bulk_steps.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include "kestal/statements/jobs_queries.hpp"

namespace kestal::storage::sql_common {

namespace {

struct StepHooks {
  std::mutex mutex;
  BulkStepHooks hooks;  // protected by mutex
  // The size of the next step of each kind (StepKind), 0 before the first;
  // protected by mutex.
  std::array<std::size_t, 2> sizes{};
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

// The most jobs a step takes, with the hooks' mutex held.
std::size_t most_jobs(const BulkStepHooks& hooks) {
  return hooks.step_jobs ? hooks.step_jobs : static_cast<std::size_t>(statements::kJobMaintenanceBatch);
}

// A test's smaller step with no time share of its own: every step that size.
bool fixed_size(const BulkStepHooks& hooks) { return hooks.step_jobs && hooks.step_share.count() == 0; }

// The size of the next step of `kind`, with the hooks' mutex held.
std::size_t next_size(StepHooks& h, StepKind kind) {
  const std::size_t most = most_jobs(h.hooks);
  const std::size_t size = h.sizes[static_cast<std::size_t>(kind)];
  if (size == 0) return std::max<std::size_t>(most / 50, 1);
  return std::min(size, most);
}

}  // namespace

std::size_t bulk_step_jobs() {
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  return most_jobs(h.hooks);
}

std::size_t step_jobs(SqlConn c, StepKind kind) {
  if (c.postgres()) return bulk_step_jobs();
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  if (fixed_size(h.hooks)) return most_jobs(h.hooks);
  return next_size(h, kind);
}

void step_took(SqlConn c, StepKind kind, std::size_t jobs, std::chrono::steady_clock::duration held) {
  if (c.postgres() || jobs == 0) return;
  auto& h = step_hooks();
  std::lock_guard lock(h.mutex);
  if (fixed_size(h.hooks)) return;
  const std::chrono::duration<double> share = h.hooks.step_share.count() ? h.hooks.step_share : kStepShare;
  const std::size_t size = next_size(h, kind);
  std::size_t next = size;
  if (held > share) {
    // As many as this step's pace fits in the share.
    next = std::max<std::size_t>(static_cast<std::size_t>(static_cast<double>(jobs) * (share / held)), 1);
  } else if (held * 2 < share && jobs >= size) {
    next = std::min(size * 2, most_jobs(h.hooks));
  }
  h.sizes[static_cast<std::size_t>(kind)] = next;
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
  h.sizes = {};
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

void inside_step(std::string_view what, std::size_t jobs) {
  std::function<void(std::string_view, std::size_t)> call;
  {
    auto& h = step_hooks();
    std::lock_guard lock(h.mutex);
    call = h.hooks.in_step;
  }
  if (call) call(what, jobs);
}

}  // namespace kestal::storage::sql_common
