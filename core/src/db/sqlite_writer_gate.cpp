/*
 * Admits one holder at a time, by a flag under a mutex, and keeps beside it a move count and a
 * committing mark from which a waiter can tell whether work goes on.
 */
#include "kestal/db/sqlite_writer_gate.hpp"

namespace kestal::db {

bool SqliteWriterGate::try_enter() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  if (s.held) return false;
  s.held = true;
  return true;
}

bool SqliteWriterGate::enter_until(Clock::time_point until, Seen& seen) {
  State& s = state_.get();
  std::unique_lock lock(s.mu);
  s.freed.wait_until(lock, until, [&] { return !s.held; });
  // Copied after a timeout too, so a refused caller can compare the move count with an earlier
  // copy.
  seen = s.seen;
  if (s.held) return false;
  s.held = true;
  return true;
}

void SqliteWriterGate::leave() {
  State& s = state_.get();
  {
    std::lock_guard lock(s.mu);
    s.held = false;
    s.seen.committing = false;
    ++s.seen.moves;
  }
  // Waking one waiter is enough, since only one could enter.
  s.freed.notify_one();
}

void SqliteWriterGate::progressed() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  ++s.seen.moves;
}

void SqliteWriterGate::committing() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  ++s.seen.moves;
  s.seen.committing = true;
}

void SqliteWriterGate::settled() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  ++s.seen.moves;
  s.seen.committing = false;
}

SqliteWriterGate::Seen SqliteWriterGate::seen() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  return s.seen;
}

}  // namespace kestal::db
