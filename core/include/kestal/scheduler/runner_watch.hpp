// The runner threads of an in-process pool and the deadlines of the attempts
// they run, watched from one thread of its own.
//
// A task that overruns its timeout cannot be stopped from outside: its runner
// thread is inside the task. So when an attempt's deadline passes, the watch
// answers the attempt itself with a timed-out failure and abandons its
// runner: the runner's own result, whenever it comes, is dropped. The pool
// keeps its number of working runners by starting a fresh runner in the
// abandoned one's place, as long as fewer than `max_replaced` fresh runners
// stand in for runners that are still stuck. Past that bound the place stays
// empty until a stuck runner comes back, which then serves again; so the pool
// never holds more threads than its runners plus `max_replaced`.
//
// Exactly one side ends an attempt: the runner, when end() finds the attempt
// still running, or the watch, when the deadline passed first. Both decide
// under the same mutex.
//
//   RunnerWatch watch(runners, [&](RunnerWatch::Overrun o) {
//     send(std::move(o.failure));
//     if (o.replace) start_runner();
//   });
//   // on each runner thread:
//   const auto id = watch.enrol(thread_tag);
//   watch.begin(id, job, started);
//   run the task;
//   switch (watch.end(id)) { Kept: send its result; Resume: drop it, serve on; Leave: drop it, end the thread }
//
// Per attempt, begin() and end() take the mutex once each and allocate
// nothing; the watch thread is woken only by an attempt whose deadline comes
// before the one it already sleeps until, and then at that deadline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "kestal/common/clock.hpp"
#include "kestal/model/job.hpp"
#include "kestal/scheduler/job_result.hpp"

namespace kestal::scheduler {

class RunnerWatch {
 public:
  using RunnerId = std::uint64_t;

  // One attempt past its deadline, as the watch answered it.
  struct Overrun {
    RunnerId runner = 0;
    std::uint64_t tag = 0;    // what the runner enrolled with (its thread)
    std::int64_t timeout_ms = 0;
    result::Failure failure;  // the timed-out failure to report for it
    // Start a fresh runner in its place; otherwise the place stays empty
    // until a stuck runner comes back.
    bool replace = false;
  };
  using OnOverrun = std::function<void(Overrun)>;

  // What a runner does once its attempt has ended.
  enum class End {
    Kept,    // the attempt was still its own: report its result
    Resume,  // it overran: drop its result and serve on in an empty place
    Leave,   // it overran and another runner took its place: drop its result and end
  };

  struct Counts {
    std::size_t stuck = 0;         // runners inside an attempt the watch answered
    std::size_t empty_places = 0;  // places left without a runner (the bound was reached)
    bool operator==(const Counts&) const = default;
  };

  // Starts the watch thread; `on_overrun` is called on it, without the mutex.
  RunnerWatch(std::size_t max_replaced, OnOverrun on_overrun);
  ~RunnerWatch();
  RunnerWatch(const RunnerWatch&) = delete;
  RunnerWatch& operator=(const RunnerWatch&) = delete;

  // A new runner, named by `tag` in the overruns it is part of.
  RunnerId enrol(std::uint64_t tag);
  // A runner that ends between attempts.
  void withdraw(RunnerId id);
  // The runner starts running `job` (which must outlive end()) at `started`;
  // its deadline is the job's timeout_ms later (none without a timeout).
  void begin(RunnerId id, const Job& job, MonoTime started);
  // The runner's attempt has ended; what it does next.
  End end(RunnerId id);
  // Whether the runner is inside an attempt the watch answered.
  bool stuck(RunnerId id) const;
  // A replacement runner could not be started: its place stays empty.
  void replacement_failed();
  Counts counts() const;
  // Asks the watch thread to end; returns at once. No new overrun is
  // reported after it returns; one being reported may still finish.
  void request_stop();
  bool stopping() const;
  // Ends the watch thread and waits for it: nothing is reported after it
  // returns. Not to be called from `on_overrun`.
  void stop();

 private:
  enum class State { Idle, Running, Stuck };
  struct Runner {
    std::uint64_t tag = 0;
    State state = State::Idle;
    const Job* job = nullptr;  // while Running
    MonoTime started{};
    std::optional<MonoTime> deadline;
  };

  void loop();

  const std::size_t max_replaced_;
  const OnOverrun on_overrun_;

  // Guards everything below.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<RunnerId, Runner> runners_;
  RunnerId next_id_ = 1;
  std::size_t stuck_ = 0;
  std::size_t empty_ = 0;
  // When the watch thread wakes next on its own.
  MonoTime planned_ = MonoTime::max();
  bool stopping_ = false;

  std::thread thread_;  // started last, in the constructor
};

}  // namespace kestal::scheduler
