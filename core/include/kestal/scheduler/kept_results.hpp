// Results whose finishing write failed on an error that may pass (the store
// busy past its wait, unreachable, or its connection lost). The worker keeps
// them and writes them again, with a pause that grows from 100 ms to 3 s,
// until the write lands or the run ends. While a job's result is kept its
// attempt is over but not yet written: the job stays Running under this
// worker's claim, and the worker's own reaper leaves it alone.
//
// Two threads share the set: the result loop (writes, keeps, retries,
// forgets) and the scheduler loop's reaper (asks whether a job's result is
// in hand). One mutex guards it, never held across a storage call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestal/scheduler/job_result.hpp"
#include "kestal/storage/attempt.hpp"

namespace kestal::scheduler {

using KeptClock = std::chrono::steady_clock;

// The pause before the next write of a result whose write failed `failures`
// times: 100 ms doubled per further failure, at most 3 s, drawn from the
// upper half of that span ([d/2, d]) so that many workers kept waiting by one
// outage do not come back in step.
std::chrono::milliseconds kept_write_pause(std::uint32_t failures, std::uint64_t draw);

struct KeptResult {
  JobResult result;
  // The attempt the result was judged by when it first arrived; each write
  // fences on it again.
  std::optional<Attempt> attempt;
  std::uint32_t failures = 1;  // failed writes so far
  KeptClock::time_point due;   // next write at or after
};

class KeptResults {
 public:
  // A result whose first write failed at `now`.
  void keep(JobResult result, std::optional<Attempt> attempt, KeptClock::time_point now, std::uint64_t draw);
  // Copies of the results due at `now`, earliest first; they stay kept until
  // forgotten or rescheduled.
  std::vector<KeptResult> due(KeptClock::time_point now) const;
  // Another write of the job's result failed at `now`: a longer pause.
  void failed_again(std::string_view job_id, KeptClock::time_point now, std::uint64_t draw);
  // The job's next write goes no earlier than `at`, without counting a
  // failure (the store failed another result's write just now).
  void postpone(std::string_view job_id, KeptClock::time_point at);
  // The job's result landed, or was answered for good.
  void forget(std::string_view job_id);
  // Forgets every result; answers the ids of their jobs.
  std::vector<std::string> clear();

  // The results of a batch are being written now: until settled they count
  // as held, so that the reaper does not take their jobs meanwhile (a write
  // may wait long for a busy store before it fails and the result is kept).
  void answering(const std::vector<JobResult>& batch);
  void answered(const std::vector<JobResult>& batch);

  // Kept, or being written.
  bool holds(std::string_view job_id) const;
  // The ids of the jobs whose results are kept.
  std::vector<std::string> jobs() const;
  std::size_t size() const;
  // When the earliest kept result falls due; none when nothing is kept.
  std::optional<KeptClock::time_point> next_due() const;

 private:
  // Guards kept_. A worker keeps few results at once (at most what it ran
  // during one outage), so a plain list serves.
  mutable std::mutex mu_;
  std::vector<KeptResult> kept_;
  // Ids of the results being written, once per result.
  std::unordered_multiset<std::string> answering_;
};

}  // namespace kestal::scheduler
