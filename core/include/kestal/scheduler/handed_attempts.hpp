// Attempts handed to an executor that answers them itself (the package's
// coroutine executor), with their deadlines, watched from one thread of its
// own.
//
// Such an executor is told only what to run, not when to give up, so the
// deadline is kept here: when an attempt's deadline passes before the
// executor answered it, the watch answers it with a timed-out failure, and
// the executor's own answer, whenever it comes, is dropped. Exactly one side
// answers an attempt; both decide under the same mutex.
//
// An answer names only its job, so it is taken as the answer of that job's
// latest attempt here. An attempt is over when the executor gives its slot
// back (`end`); a job timed out and handed over again while its first
// attempt still runs has its next answer counted for the new attempt.
//
//   HandedAttempts handed;
//   handed.watch([&](HandedAttempts::Overrun o) { send(std::move(o.failure)); });
//   const auto ticket = handed.begin(job, now);   // handing the job over
//   if (handed.answer(job.id)) send(its answer);  // the executor answers
//   handed.end(job.id, ticket);                   // its slot came back
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "kestal/common/clock.hpp"
#include "kestal/model/job.hpp"
#include "kestal/scheduler/job_result.hpp"

namespace kestal::scheduler {

class HandedAttempts {
 public:
  using Ticket = std::uint64_t;
  // One attempt whose deadline passed before its answer.
  struct Overrun {
    std::int64_t timeout_ms = 0;
    result::Failure failure;  // the timed-out failure to report for it
  };
  // Told on the watch thread, without the mutex, once per overrun.
  using OnOverrun = std::function<void(Overrun)>;

  HandedAttempts() = default;
  ~HandedAttempts();
  HandedAttempts(const HandedAttempts&) = delete;
  HandedAttempts& operator=(const HandedAttempts&) = delete;

  // Starts the watch thread (once). Deadlines of attempts begun before are
  // watched from then on.
  void watch(OnOverrun on_overrun);
  // `job` is handed over at `started`; its deadline is the job's timeout_ms
  // later (none without a timeout). An earlier attempt of the same job is
  // forgotten.
  Ticket begin(const Job& job, MonoTime started);
  // The executor answers the job: true when the answer is to be reported,
  // false when its deadline was reported in its place. Asking again for an
  // answer that could not be delivered yet gives true again.
  bool answer(std::string_view job_id);
  // The executor is done with the attempt `ticket` of the job.
  void end(std::string_view job_id, Ticket ticket);
  // Attempts not over yet.
  std::size_t size() const;
  // Asks the watch thread to end; returns at once. No overrun is reported
  // after it returns; one being reported may still finish.
  void request_stop();
  bool stopping() const;
  // Ends the watch thread and waits for it. Not to be called from the
  // overrun callback.
  void stop();

 private:
  struct Attempt {
    Ticket ticket = 0;
    std::string task_name;
    std::int64_t timeout_ms = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    MonoTime started{};
    std::optional<MonoTime> deadline;
    bool overran = false;
  };

  void loop(OnOverrun on_overrun);

  // Guards everything below.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Attempt> attempts_;  // by job id
  Ticket next_ticket_ = 1;
  // When the watch thread wakes next on its own.
  MonoTime planned_ = MonoTime::max();
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace kestal::scheduler
