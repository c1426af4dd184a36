// Reconnecting to a store that cannot be reached. `ReconnectBackoff` says how
// long to pause between attempts; `OutageGate` is what a connection pool asks
// before it opens a connection: while the store is down it lets one attempt
// through at a time, spaced by the backoff, and it logs the outage once when
// it begins and once when it ends, whatever the number of failed attempts.
//
//   OutageGate gate("PostgreSQL");
//   const auto attempt = gate.begin(Clock::now());   // under the pool's lock
//   if (attempt != OutageGate::Attempt::Refused) {
//     auto c = open();                               // without the lock
//     c ? gate.succeeded(attempt, Clock::now()) : gate.failed(attempt, Clock::now(), c.error().message);
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace kestal::db {

struct ReconnectBackoff {
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds cap{3000};

  // The pause after `failures` failed attempts in a row (1 after the first):
  // `base` doubled for each further failure, at most `cap`, then drawn
  // uniformly from the upper half of that span with `random`, so that
  // processes that lost the store together do not come back in step.
  // No failures: no pause.
  std::chrono::milliseconds pause(std::uint32_t failures, std::uint64_t random) const;
};

// Not thread-safe: the pool that owns it calls it under its own lock.
class OutageGate {
 public:
  using Clock = std::chrono::steady_clock;
  using Draw = std::function<std::uint64_t()>;

  enum class Attempt : unsigned char {
    Refused,  // not now: wait for next_attempt() (or for the attempt under way)
    Open,     // the store is up: connect as usual
    Probe,    // the store is down: this attempt finds out whether it is back
  };

  // `store` names the store in the log ("PostgreSQL", "SQLite", "Redis");
  // `draw` is the random source of the jitter (the process's by default).
  explicit OutageGate(std::string store, ReconnectBackoff backoff = {}, Draw draw = {});

  // Failures from now on are outages worth a log line. A pool calls it once it
  // is built; until then its opener reports a failure to its own caller.
  void announce() { announce_ = true; }

  // Whether an attempt to open a connection may start at `now`: always while
  // the store is up; while it is down, once the pause after the last failure
  // is over and no other probe is under way. Every attempt that is not
  // Refused ends in succeeded() or failed().
  Attempt begin(Clock::time_point now);
  // The store answered: an outage that was logged is logged as over.
  void succeeded(Attempt attempt, Clock::time_point now);
  // The attempt failed with `cause`. The first failure of a store that was up
  // starts an outage (logged once announced); each failed probe lengthens the
  // pause. An attempt that started before the outage began changes nothing.
  void failed(Attempt attempt, Clock::time_point now, std::string cause);

  bool down() const { return failures_ > 0; }
  bool probing() const { return probing_; }
  // The outage has been logged: the errors it causes carry
  // CoreError::store_unreachable.
  bool reported() const { return reported_; }
  // When the next probe may start (meaningful while down).
  Clock::time_point next_attempt() const { return next_; }
  std::uint32_t failures() const { return failures_; }
  const std::string& last_cause() const { return cause_; }

 private:
  std::string store_;
  ReconnectBackoff backoff_;
  Draw draw_;
  bool announce_ = false;
  bool reported_ = false;
  bool probing_ = false;
  std::uint32_t failures_ = 0;
  Clock::time_point next_{};
  Clock::time_point down_since_{};
  std::string cause_;
};

}  // namespace kestal::db
