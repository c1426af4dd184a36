#include "kestal/db/fork_hold.hpp"

#include <mutex>
#include <vector>

#include <pthread.h>

#include "kestal/common/log.hpp"

namespace kestal::db {

namespace {

// The pools taking part. Process-wide and never destroyed: pools may come and
// go while the process exits. Its lock is held only for short steps, or for
// the bounded wait of a hold; a fork handler holds it across every fork, so
// that a child never finds it held by a thread it does not have.
struct Members {
  std::mutex mutex;
  std::vector<ForkHeld*> pools;  // guarded by mutex
};
Members& members() {
  static auto* m = new Members;
  return *m;
}

// A fork that no hold came before can still lose its idle connections; the
// ones in use are beyond what a fork handler may wait for. Nothing here logs:
// the log facade's own fork handler may hold its lock by now.
void before_any_fork() {
  members().mutex.lock();
  for (ForkHeld* pool : members().pools) pool->close_idle(false);
}
void after_any_fork() { members().mutex.unlock(); }

const bool g_fork_handlers_installed = [] {
  members();
  ::pthread_atfork(before_any_fork, after_any_fork, after_any_fork);
  return true;
}();

}  // namespace

void join_fork_hold(ForkHeld* pool) {
  std::lock_guard lock(members().mutex);
  members().pools.push_back(pool);
}

void leave_fork_hold(ForkHeld* pool) {
  std::lock_guard lock(members().mutex);
  std::erase(members().pools, pool);
}

void hold_before_fork() {
  std::size_t unsettled = 0;
  {
    std::lock_guard lock(members().mutex);
    auto& pools = members().pools;
    // Every pool stops lending first, so that no thread starts new work on
    // one while the hold waits on another.
    for (ForkHeld* pool : pools) pool->hold();
    const auto deadline = ForkHeld::Clock::now() + kForkSettleLimit;
    for (ForkHeld* pool : pools)
      if (!pool->settle(deadline)) ++unsettled;
    for (ForkHeld* pool : pools) pool->close_idle(true);
  }
  if (unsettled > 0)
    KESTAL_WARN("kestal_core::storage",
                "[kestal] forking with SQLite connections still in use by other threads after {} s (in {} "
                "pool(s)): the child may find the database locked",
                std::chrono::duration_cast<std::chrono::seconds>(kForkSettleLimit).count(), unsettled);
}

void end_hold_after_fork() {
  std::lock_guard lock(members().mutex);
  for (ForkHeld* pool : members().pools) pool->release();
}

}  // namespace kestal::db
