// The WAL checkpoints of one pool's connections, run by a thread of the pool
// instead of by the writer whose commit made the WAL long.
//
// SQLite's own automatic checkpoint runs inside the commit that takes the WAL
// past 1,000 pages: copying those pages into the database file and two syncs
// to disk, while that writer still holds its turn at the pool's writer gate
// (sqlite_writer_gate.hpp) and every other writer of the pool waits behind it.
// The pool's connections hand that work to a checkpointer of the pool instead:
// a commit that finds the WAL past kWakeAt pages wakes it and returns, and the
// checkpointer runs a passive checkpoint (one that never waits for a lock and
// copies what no reader still needs) on a connection of its own, outside the
// gate. Its thread starts at the first such commit.
//
// A pass copies what was committed before it began; while writers commit on,
// it ends with the WAL not copied whole, which therefore does not start over.
// So while the WAL stays past kWakeAt, a commit wakes the checkpointer again
// only once the WAL has grown kWakeEvery pages since the last wake: a wake at
// every commit would run passes back to back, each copying a few pages for
// two syncs of its own.
//
// The WAL stays bounded when the checkpointer cannot keep up (behind, held
// before a fork, or its thread or connection could not be had): a commit that
// finds the WAL past kInlineAt pages checkpoints it itself, as SQLite would
// (if the checkpointer is at it, once its pass is over: the commit waits a
// few seconds at most, and not past a stop of its caller or the end set for
// its thread's waits, stop_check.hpp and wait_limit.hpp, then leaves the WAL
// as it is). So does a commit that would wake it in a child of fork(): the
// child never starts a thread for a pool it inherited.
//
// Across a fork the checkpointer takes part in the hold (fork_hold.hpp): it
// starts no checkpoint while held, the hold waits for the one under way (and
// for its thread to start up), and
// its connection is closed like the pool's idle ones, without a checkpoint.
// Destroying it stops the thread, cutting a checkpoint under way short, and
// closes its connection (which checkpoints as it closes when it is the last
// one open on the file, as any connection does).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kestal/common/fork.hpp"
#include "kestal/db/fork_hold.hpp"
#include "kestal/db/sqlite_pool.hpp"

struct sqlite3;

namespace kestal::db {

class SqliteCheckpointer final : private ForkHeld {
 public:
  // WAL pages: where SQLite's automatic checkpoint runs, and where a commit
  // checkpoints itself.
  static constexpr int kWakeAt = 1'000;
  static constexpr int kInlineAt = 4'000;
  // WAL pages between two wakes while the WAL stays past kWakeAt.
  static constexpr int kWakeEvery = 500;
  // The name of its thread, as ps and /proc show it.
  static constexpr const char* kThreadName = "kestal-ckpt";

  // For the database at `path`.
  explicit SqliteCheckpointer(std::string path);
  ~SqliteCheckpointer();
  SqliteCheckpointer(const SqliteCheckpointer&) = delete;
  SqliteCheckpointer& operator=(const SqliteCheckpointer&) = delete;

  // Hands the checkpoints of `db` (a connection of the pool) to this
  // checkpointer, from now until `db` is closed, which must come first
  // (SqliteConnection::hand_checkpoints_to keeps it so).
  void watch(sqlite3* db);

  // How many commits of this process, at the bound while the thread's pass
  // was under way, stopped waiting for that pass at a stop of their caller
  // or at the end set for their thread's waits (for tests).
  static std::uint64_t pass_waits_cut();
  // How many commits of this process asked a checkpointer for a pass, or ran
  // one themselves below kInlineAt (for tests).
  static std::uint64_t passes_asked();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // False in a child of fork(): there every commit checkpoints itself.
    bool background = true;
    std::thread thread;    // started by the first wake
    bool started = false;  // ... and it has started up
    // The checkpointer's own connection, opened by its thread; the thread
    // takes it out while it runs a checkpoint.
    std::unique_ptr<SqliteConnection> conn;
    bool wanted = false;   // a commit asked for a checkpoint
    bool running = false;  // the thread is at work, outside mu
    sqlite3* checkpointing = nullptr;  // the handle of the checkpoint under way
    bool stopping = false;
    unsigned holds = 0;     // fork holds under way
    // Asked and not yet done: further commits need not take mu.
    std::atomic<bool> asked{false};
    // The WAL's pages at the last wake; 0 once it has started over since.
    std::atomic<int> woken_at{0};
  };

  static int on_wal(void* self, sqlite3* db, const char* name, int pages);
  // Whether a commit that left the WAL `pages` long (past kWakeAt, below
  // kInlineAt) asks for a checkpoint.
  bool due(int pages);
  // Asks the thread for a checkpoint; false when the committer must run it.
  bool wake();
  void run();
  // Waits for the thread's checkpoint under way, at most a while, and not
  // past a stop of the caller or the end set for the thread's waits; false
  // when it is not over.
  bool pass_over();

  // ForkHeld.
  void hold() override;
  bool settle(Clock::time_point deadline) override;
  void close_idle(bool may_wait) override;
  void release() override;

  const std::string path_;
  ProcessLocal<State> state_;
};

}  // namespace kestal::db
