// The turns of one process's connections at one database's write lock.
//
// SQLite serialises writers with a lock on the file, and a connection that
// finds it taken can only pause and try again (sqlite_connection.hpp). Between
// the threads of one process that is waste twice over: a writer pauses a
// millisecond or more where the holder's commit would have let it in at once,
// and each try opens a read of the database that keeps the checkpoint from
// catching up with the WAL, so that every commit after the WAL passes its
// checkpoint size pays a checkpoint of its own, two syncs to disk. So the
// connections of one pool open their write transactions (BEGIN IMMEDIATE or
// EXCLUSIVE) one at a time through this gate: a writer waits here, without
// touching the database, until the one before it has ended its transaction,
// and then takes SQLite's lock, which other processes may still hold.
//
// The gate is the process's own: a child of fork() starts with it free.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kestal/common/fork.hpp"

namespace kestal::db {

class SqliteWriterGate {
 public:
  using Clock = std::chrono::steady_clock;

  // What a waiter sees of the writers ahead of it.
  struct Seen {
    // How often the gate was given back or its holder progressed: a waiter
    // that sees it move is waiting its turn among writers that finish.
    std::uint64_t moves = 0;
    // The holder is committing. Its commit ends with the checkpoint SQLite
    // may run after it, two syncs to disk that a busy disk can make last
    // seconds, while SQLite's lock is already free for other processes: a
    // write that is finishing, however long it takes.
    bool committing = false;
  };

  // Takes the gate when it is free; true when taken.
  bool try_enter();
  // Waits until the gate is free and takes it, at most until `until`; true
  // when taken. `seen` is set to what the waiter saw last.
  bool enter_until(Clock::time_point until, Seen& seen);
  // Gives the gate back, and lets the next writer in.
  void leave();
  // Tells the writers waiting that writes are getting on: a connection of the
  // gate other than the holder commits, or the holder waits for a lock
  // another process holds while that process's writes finish.
  void progressed();
  // The holder has begun to commit (SQLite's commit hook), and is committing
  // until it gives the gate back or says it has settled().
  void committing();
  // The holder's commit is over and it keeps the gate (a script that begins
  // another transaction, or a commit that failed).
  void settled();
  Seen seen();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable freed;
    bool held = false;         // protected by mu
    Seen seen;                 // protected by mu
  };
  ProcessLocal<State> state_;
};

}  // namespace kestal::db
