#include "kestal/db/sqlite_writer_gate.hpp"

namespace kestal::db {

bool SqliteWriterGate::try_enter() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  if (s.held) return false;
  s.held = true;
  return true;
}

bool SqliteWriterGate::enter_until(Clock::time_point until, std::uint64_t& moves) {
  State& s = state_.get();
  std::unique_lock lock(s.mu);
  s.freed.wait_until(lock, until, [&] { return !s.held; });
  moves = s.moves;
  if (s.held) return false;
  s.held = true;
  return true;
}

void SqliteWriterGate::leave() {
  State& s = state_.get();
  {
    std::lock_guard lock(s.mu);
    s.held = false;
    ++s.moves;
  }
  s.freed.notify_one();
}

void SqliteWriterGate::progressed() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  ++s.moves;
}

std::uint64_t SqliteWriterGate::moves() {
  State& s = state_.get();
  std::lock_guard lock(s.mu);
  return s.moves;
}

}  // namespace kestal::db
