/*
 * Holds a deadline that can be moved while others wait on it, and a per-thread pointer to the one
 * in force, which caps the end of a wait.
 */
#include "kestal/db/wait_limit.hpp"

#include <algorithm>

namespace kestal::db {

namespace {
thread_local const WaitLimit* current_limit = nullptr;
}  // namespace

void WaitLimit::end_by(Clock::time_point at) {
  const Clock::rep wanted = at.time_since_epoch().count();
  Clock::rep now = end_.load(std::memory_order_relaxed);
  // The end only ever moves earlier: with 10 stored, 7 replaces it and a later 9 changes nothing.
  // A failed exchange reloads now, so the comparison is made afresh.
  while (wanted < now && !end_.compare_exchange_weak(now, wanted, std::memory_order_release,
                                                      std::memory_order_relaxed)) {
  }
}

WaitLimit::Clock::time_point WaitLimit::end() const {
  return Clock::time_point(Clock::duration(end_.load(std::memory_order_acquire)));
}

ScopedWaitLimit::ScopedWaitLimit(std::shared_ptr<const WaitLimit> limit)
    : limit_(std::move(limit)), previous_(current_limit) {
  // A null limit leaves the outer one in force.
  if (limit_) current_limit = limit_.get();
}

ScopedWaitLimit::ScopedWaitLimit(const WaitLimit* borrowed) : previous_(current_limit) {
  if (borrowed) current_limit = borrowed;
}

ScopedWaitLimit::~ScopedWaitLimit() { current_limit = previous_; }

WaitLimit::Clock::time_point limited(WaitLimit::Clock::time_point own) {
  return current_limit ? std::min(own, current_limit->end()) : own;
}

bool waits_limited() { return current_limit != nullptr; }

const WaitLimit* current_wait_limit() { return current_limit; }

}  // namespace kestal::db
