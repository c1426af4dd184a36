#include "kestal/db/sqlite_checkpointer.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <utility>

#include "kestal/common/thread_name.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/db/wait_limit.hpp"

namespace kestal::db {

namespace {

// SQLite's own automatic checkpoint: SQLITE_BUSY when another connection is
// checkpointing.
int checkpoint_here(sqlite3* db, const char* name) {
  return sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// How long a commit at the bound waits for the checkpointer's pass under way.
constexpr std::chrono::seconds kPassWait{5};

// Such waits that a stop or the thread's wait limit ended (pass_waits_cut).
std::atomic<std::uint64_t> g_pass_waits_cut{0};
// The commits that asked for a pass (passes_asked).
std::atomic<std::uint64_t> g_passes_asked{0};

}  // namespace

SqliteCheckpointer::SqliteCheckpointer(std::string path)
    : path_(std::move(path)),
      state_(std::make_unique<State>(), [] {
        auto s = std::make_unique<State>();
        s->background = false;
        return s;
      }) {
  join_fork_hold(this);
}

SqliteCheckpointer::~SqliteCheckpointer() {
  leave_fork_hold(this);
  State& s = state_.get();
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
    // A checkpoint under way ends at its next page; the syncs it is in
    // cannot be cut short.
    if (s.checkpointing) sqlite3_interrupt(s.checkpointing);
  }
  s.cv.notify_all();
  if (s.thread.joinable()) s.thread.join();
  s.conn.reset();
}

void SqliteCheckpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &SqliteCheckpointer::on_wal, this); }

int SqliteCheckpointer::on_wal(void* self, sqlite3* db, const char* name, int pages) {
  auto* checkpointer = static_cast<SqliteCheckpointer*>(self);
  if (pages < kInlineAt) {
    if (checkpointer->due(pages) && !checkpointer->wake()) checkpoint_here(db, name);
    return SQLITE_OK;
  }
  // The WAL starts over only at a write that begins after a checkpoint that
  // copied all of it; a pass of the checkpointer's, with writers committing
  // meanwhile, may never end so. A commit at the bound copies the rest while
  // the pool's other writers wait their turn; if the checkpointer is at it,
  // once its pass is over.
  if (checkpoint_here(db, name) == SQLITE_BUSY && checkpointer->pass_over()) checkpoint_here(db, name);
  return SQLITE_OK;
}

bool SqliteCheckpointer::due(int pages) {
  std::atomic<int>& woken_at = state_.get().woken_at;
  const int last = woken_at.load(std::memory_order_relaxed);
  if (pages < kWakeAt) {
    // The WAL has started over.
    if (last != 0) woken_at.store(0, std::memory_order_relaxed);
    return false;
  }
  // Past the last wake by less than kWakeEvery: the pass it asked for is
  // under way or over. (Less than the last, the WAL started over and grew
  // back meanwhile.) Two commits that race here at worst both ask.
  if (last != 0 && pages >= last && pages < last + kWakeEvery) return false;
  woken_at.store(pages, std::memory_order_relaxed);
  g_passes_asked.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool SqliteCheckpointer::pass_over() {
  State& s = state_.get();
  if (!s.background) return false;
  // The wait ends, the pass not over, at the end set for this thread's waits
  // (a stopping worker's) or at a stop of its caller, which it looks at
  // again every while: neither wakes it.
  const auto own_end = Clock::now() + kPassWait;
  const bool checked = stop_checked();
  std::unique_lock lock(s.mu);
  for (;;) {
    if (!s.running) return true;
    const auto now = Clock::now();
    const auto end = limited(own_end);
    if (now >= end) {
      if (end < own_end) g_pass_waits_cut.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (s.cv.wait_until(lock, next_look(end, now), [&] { return !s.running; })) return true;
    if (checked && stop_requested_unlocked(lock) && s.running) {
      g_pass_waits_cut.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
}

std::uint64_t SqliteCheckpointer::pass_waits_cut() { return g_pass_waits_cut.load(std::memory_order_relaxed); }

std::uint64_t SqliteCheckpointer::passes_asked() { return g_passes_asked.load(std::memory_order_relaxed); }

bool SqliteCheckpointer::wake() {
  State& s = state_.get();
  if (!s.background) return false;
  if (s.asked.load(std::memory_order_relaxed)) return true;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return false;
    if (!s.thread.joinable()) {
      // A thread starting up may hold locks of the process's own (the
      // allocator's, a sanitizer's): none starts while a fork is prepared.
      // The first commit past the size after it starts it.
      if (s.holds > 0) return true;
      try {
        s.thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    s.wanted = true;
    s.asked.store(true, std::memory_order_relaxed);
  }
  s.cv.notify_all();
  return true;
}

void SqliteCheckpointer::run() {
  name_this_thread(kThreadName);
  State& s = state_.get();
  std::unique_lock lock(s.mu);
  s.started = true;
  s.cv.notify_all();
  for (;;) {
    s.cv.wait(lock, [&] { return s.stopping || (s.wanted && s.holds == 0); });
    if (s.stopping) return;
    s.wanted = false;
    s.running = true;
    auto conn = std::move(s.conn);
    lock.unlock();
    // Its own connection, opened at its first checkpoint and again after a
    // fork closed it. One that cannot be opened now is tried again at the
    // next wake; meanwhile the commits past the bound checkpoint themselves.
    // It never waits for a lock: a passive checkpoint takes none it would
    // wait for, and opening finds the database locked only while another
    // process recovers its WAL.
    if (!conn) {
      auto opened = SqliteConnection::open(path_);
      if (opened && SqlitePragmaCustomizer{std::chrono::milliseconds{0}}(**opened)) conn = std::move(*opened);
    }
    lock.lock();
    if (conn && !s.stopping) {
      s.checkpointing = conn->handle();
      lock.unlock();
      checkpoint_here(conn->handle(), "main");
      lock.lock();
      s.checkpointing = nullptr;
    }
    s.conn = std::move(conn);
    s.running = false;
    s.asked.store(false, std::memory_order_relaxed);
    s.cv.notify_all();
  }
}

void SqliteCheckpointer::hold() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  ++s.holds;
}

bool SqliteCheckpointer::settle(Clock::time_point deadline) {
  State& s = state_.get();
  std::unique_lock lock(s.mu);
  // The checkpoint under way, and a thread still starting up, may hold
  // locks that a child would find held for good.
  return s.cv.wait_until(lock, deadline, [&] { return !s.running && (s.started || !s.thread.joinable()); });
}

void SqliteCheckpointer::close_idle(bool may_wait) {
  State& s = state_.get();
  std::unique_ptr<SqliteConnection> closing;
  {
    const auto lock = lock_to_close(s.mu, may_wait);
    if (!lock.owns_lock() || s.running) return;
    closing = std::move(s.conn);
  }
  if (closing) closing->skip_checkpoint_on_close();
}

void SqliteCheckpointer::release() {
  State& s = state_.get();
  {
    std::lock_guard lock(s.mu);
    if (s.holds > 0) --s.holds;
  }
  s.cv.notify_all();
}

}  // namespace kestal::db
