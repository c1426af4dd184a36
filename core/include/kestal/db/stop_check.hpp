// A question that long store work asks at its checkpoints: does its caller
// want it stopped? The engine cannot see why a caller would (a Ctrl-C in the
// Python program that made the call, say); a caller that can puts a check on
// its thread for the duration of one call, and the work asks it only where
// stopping leaves nothing stored: before each statement of an SQL
// transaction and before its COMMIT, while PostgreSQL runs its statements
// (they are cancelled), while SQLite waits for another connection's lock,
// and before EXEC between the calls of a Redis transaction and while one
// waits for the server to read it. Once a COMMIT or an EXEC has gone out,
// nothing asks. A stop ends the call with
// CoreError::Kind::Interrupted, its transaction rolled back or its
// connection dropped.
//
// A connection being made or awaited from a pool is asked about too, once it
// has waited. So is, when the check says so (leaves_sent_commands), a
// command sent on its own, outside a transaction, while it waits for the
// server (a PostgreSQL statement waiting for a row lock, a Redis command on
// a paused server): a statement the server answers once it is cancelled
// keeps that answer (it ran, or it did not); one left unanswered ends the
// call with stopped_unanswered_error, as the server may still run it.
//
//   struct Ctrl : db::StopCheck { bool stop_requested() override { ... } } check;
//   db::ScopedStopCheck scope(&check);   // this thread's store calls ask it
//   storage.enqueue_batch(jobs);         // Interrupted, nothing stored, on a stop
//
// It differs from a WaitLimit (wait_limit.hpp), which another thread tightens
// and which only shortens waits: a stop check is asked by the working thread
// itself, and ends the work, not only its waits. Without a check, a
// checkpoint costs one thread-local load.
#pragma once

#include <chrono>

#include "kestal/db/error.hpp"
#include "kestal/db/wait_limit.hpp"

namespace kestal::db {

class StopCheck {
 public:
  // True once the caller wants the work stopped; from then on always true.
  // Called often: an answer that costs more than a clock read is the
  // check's to space out.
  virtual bool stop_requested() = 0;
  // Whether a stop may end the wait for the answer to a command sent on its
  // own (outside a transaction), which the server may still run. By default
  // not: such a wait goes on until the answer comes, as a caller that must
  // tell what was stored (a batch) needs.
  virtual bool leaves_sent_commands() const { return false; }

 protected:
  ~StopCheck() = default;
};

// Puts the calling thread's store calls under `check` for the life of the
// scope (null: under none); the check it replaces applies again afterwards.
class ScopedStopCheck {
 public:
  explicit ScopedStopCheck(StopCheck* check);
  ~ScopedStopCheck();
  ScopedStopCheck(const ScopedStopCheck&) = delete;
  ScopedStopCheck& operator=(const ScopedStopCheck&) = delete;

 private:
  StopCheck* previous_;
};

// Whether the calling thread's check, if any, asks for a stop.
bool stop_requested();
// Whether the calling thread's store calls are under a check.
bool stop_checked();
// Whether they are under one that may end the wait for a command sent on its
// own (StopCheck::leaves_sent_commands).
bool stop_checked_when_sent();

// The error of work that a stop ended (DbErrorKind::Interrupted; as a
// CoreError, Kind::Interrupted).
DbError stopped_error();
// The error of work that a stop ended while a command it had sent on its own
// (outside a transaction) was still unanswered: a server paused or cut off.
// The connection is dropped, but the server may still run what it received.
DbError stopped_unanswered_error();
// Whether `e` is the plain stopped_error: nothing of the call was stored. A
// stop's error with other words says what was (or may have been) stored.
bool stopped_with_nothing_stored(const CoreError& e);

// How often a wait under a check (a PostgreSQL reply) looks at it.
inline constexpr std::chrono::milliseconds kStopRecheck{20};

// When a wait on a condition that ends at `end` wakes to look again at the
// calling thread's wait limit and its check, under each that applies (every
// kWaitRecheck and kStopRecheck), and at `end` at the latest: neither wakes
// the wait when it changes.
WaitLimit::Clock::time_point next_look(WaitLimit::Clock::time_point end, WaitLimit::Clock::time_point now);

// The calling thread's check asked with `lock` released, as the check may
// take locks of its own (the interpreter's); `lock` is held again after.
template <class Lock>
bool stop_requested_unlocked(Lock& lock) {
  lock.unlock();
  const bool stop = stop_requested();
  lock.lock();
  return stop;
}

}  // namespace kestal::db
