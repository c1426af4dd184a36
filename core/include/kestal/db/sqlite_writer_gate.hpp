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

  // Takes the gate when it is free; true when taken.
  bool try_enter();
  // Waits until the gate is free and takes it, at most until `until`; true
  // when taken. `moves` is set to the gate's count of moves (see moves()).
  bool enter_until(Clock::time_point until, std::uint64_t& moves);
  // Gives the gate back, and lets the next writer in.
  void leave();
  // Tells the writers waiting that writes are getting on: a connection of the
  // gate commits, or the holder waits for a lock another process holds while
  // that process's writes finish.
  void progressed();
  // How often the gate was given back or its holder progressed: a waiter that
  // sees it move is waiting its turn among writers that finish.
  std::uint64_t moves();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable freed;
    bool held = false;         // protected by mu
    std::uint64_t moves = 0;   // protected by mu
  };
  ProcessLocal<State> state_;
};

}  // namespace kestal::db
