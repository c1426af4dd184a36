#include "kestal/db/stop_check.hpp"

namespace kestal::db {

namespace {
thread_local StopCheck* current_check = nullptr;
}  // namespace

ScopedStopCheck::ScopedStopCheck(StopCheck* check) : previous_(current_check) { current_check = check; }

ScopedStopCheck::~ScopedStopCheck() { current_check = previous_; }

bool stop_requested() { return current_check != nullptr && current_check->stop_requested(); }

bool stop_checked() { return current_check != nullptr; }

DbError stopped_error() {
  return DbError{DbErrorKind::Interrupted, "the call was stopped before its commit; nothing of it was stored"};
}

}  // namespace kestal::db
