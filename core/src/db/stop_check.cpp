#include "kestal/db/stop_check.hpp"

namespace kestal::db {

namespace {
thread_local StopCheck* current = nullptr;
}  // namespace

ScopedStopCheck::ScopedStopCheck(StopCheck* check) : previous_(current) { current = check; }

ScopedStopCheck::~ScopedStopCheck() { current = previous_; }

bool stop_requested() { return current != nullptr && current->stop_requested(); }

bool stop_checked() { return current != nullptr; }

DbError stopped_error() {
  return DbError{DbErrorKind::Interrupted, "the call was stopped before its commit; nothing of it was stored"};
}

}  // namespace kestal::db
