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

namespace kestal::db {

class StopCheck {
 public:
  // True once the caller wants the work stopped; from then on always true.
  // Called often: an answer that costs more than a clock read is the
  // check's to space out.
  virtual bool stop_requested() = 0;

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

// The error of work that a stop ended (DbErrorKind::Interrupted; as a
// CoreError, Kind::Interrupted).
DbError stopped_error();

// How often a wait under a check (a PostgreSQL reply) looks at it.
inline constexpr std::chrono::milliseconds kStopRecheck{20};

}  // namespace kestal::db
