/*
 * Keeps, for each thread, a pointer to the stop check in force, which waiting code can ask without
 * being handed it. Scopes set the pointer and put the previous one back, so they must end in
 * reverse order, on the thread that began them.
 */
#include "kestal/db/stop_check.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace kestal::db {

namespace {
thread_local StopCheck* current_check = nullptr;
}  // namespace

ScopedStopCheck::ScopedStopCheck(StopCheck* check) : previous_(current_check) { current_check = check; }

ScopedStopCheck::~ScopedStopCheck() { current_check = previous_; }

bool stop_requested() { return current_check != nullptr && current_check->stop_requested(); }

bool stop_checked() { return current_check != nullptr; }

// With neither a limit nor a check in force, end comes back unchanged; with both, the earliest of
// the three times wins.
WaitLimit::Clock::time_point next_look(WaitLimit::Clock::time_point end, WaitLimit::Clock::time_point now) {
  if (waits_limited()) end = std::min(end, now + kWaitRecheck);
  if (stop_checked()) end = std::min(end, now + kStopRecheck);
  return end;
}

bool stop_checked_when_sent() { return current_check != nullptr && current_check->leaves_sent_commands(); }

namespace {
constexpr std::string_view kStoppedBeforeCommit = "the call was stopped before its commit; nothing of it was stored";
}  // namespace

DbError stopped_error() { return DbError{DbErrorKind::Interrupted, std::string(kStoppedBeforeCommit)}; }

DbError stopped_unanswered_error() {
  return DbError{DbErrorKind::Interrupted,
                 "the call was stopped while the store had not answered it: the connection is dropped, and what "
                 "it had been sent may still have been stored"};
}

// Both stop errors are of kind Interrupted, so only the text tells them apart: an error reworded
// on its way here no longer matches.
bool stopped_with_nothing_stored(const CoreError& e) {
  return e.kind() == CoreError::Kind::Interrupted && e.text() == kStoppedBeforeCommit;
}

}  // namespace kestal::db
