// No SQLite connection of ours may be open at the moment a process forks.
//
// SQLite's unix VFS keeps what it knows of each open database file for the
// whole process: the locks it holds on the file and the counts behind them,
// and the shared-memory index of the WAL with its locks and mutexes. A child
// inherits that record with the connections. When the child opens a
// connection of its own to the same file while the inherited ones are still
// registered, it shares the record: it believes it holds locks that the
// operating system gave to its parent only (fcntl locks are not inherited),
// so another process's last close may checkpoint and delete the WAL under it;
// it sees the locks of a parent thread that was inside a write, and finds the
// database locked for good; or it waits for ever on a mutex that thread held.
// Closing the inherited connections in the child is no way out either:
// closing any descriptor of the file drops the child's own locks on it.
//
// So before a fork the process closes them: the pools of such connections
// join the hold (Pool does, for a Conn whose kClosedBeforeFork is true), and
//
//   hold_before_fork();     // before fork(), with no lock of the caller held
//   fork();
//   end_hold_after_fork();  // in the parent
//
// blocks new checkouts on each of them, waits for the connections other
// threads hold to come back (at most kForkSettleLimit; the forking thread's
// own cannot), and closes every idle one without a checkpoint, so that the
// fork never pays one. The parent's next checkouts open connections again;
// the child opens its own (pool.hpp). A fork that does not go through
// hold_before_fork (a library calling fork() itself) still has the idle ones
// closed by a fork handler, which cannot wait for those in use.
#pragma once

#include <chrono>
#include <mutex>

namespace kestal::db {

// How long a fork waits for the connections other threads hold: twice the
// default busy timeout, how long a writer waits while one other connection
// holds SQLite's lock (one waiting its turn among writers that keep finishing
// may wait longer, like the work below). Work that holds
// a connection longer (a batch of a few hundred thousand jobs) delays the fork
// that long and then lets it go on, with a warning: the child may then find
// the database locked.
inline constexpr std::chrono::milliseconds kForkSettleLimit{10'000};

// A pool taking part in the hold. Called with no lock of the pool held.
class ForkHeld {
 public:
  using Clock = std::chrono::steady_clock;
  // No new checkout until release(); holds nest.
  virtual void hold() = 0;
  // Waits until every connection lent out has come back but those of the
  // calling thread, at most until `deadline`; false when some had not.
  virtual bool settle(Clock::time_point deadline) = 0;
  // Closes the idle connections, without a checkpoint. Unless `may_wait`, a
  // pool whose lock another thread holds is left as it is (a fork handler
  // must not wait: that thread may be waiting for a lock the fork holds).
  virtual void close_idle(bool may_wait) = 0;
  virtual void release() = 0;

 protected:
  ~ForkHeld() = default;

  // The lock close_idle takes on `mu`: waited for when `may_wait`, else
  // only if it is free (see close_idle); owns_lock() says which.
  static std::unique_lock<std::mutex> lock_to_close(std::mutex& mu, bool may_wait) {
    std::unique_lock lock(mu, std::defer_lock);
    if (may_wait)
      lock.lock();
    else
      (void)lock.try_lock();
    return lock;
  }
};

// A pool joins when it is made and leaves before it is destroyed.
void join_fork_hold(ForkHeld* pool);
void leave_fork_hold(ForkHeld* pool);

// Before a fork and after it, in the parent. The hold lasts from the first
// call to the second; they nest.
void hold_before_fork();
void end_hold_after_fork();

}  // namespace kestal::db
