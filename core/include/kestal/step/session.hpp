// The durable-step session of one attempt of one job: loads the recorded
// steps, lets the task begin run steps and sleeps through the step sequence,
// writes each new step through its store under the step limits, and reports
// recorded steps the code no longer ran when it finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/sequence.hpp"
#include "kestal/step/store.hpp"

namespace kestal {

struct SleepOutcome {
  bool elapsed = false;       // true: the sleep is over, carry on
  std::int64_t deadline = 0;  // false: the attempt must end; the job runs again then
  std::string step_key;
};

class StepAttempt {
 public:
  static Result<StepAttempt> open(std::unique_ptr<StepStore> store, const Job& job, const StepLimits& limits);

  Result<RunBegin> begin_run(std::string_view name, std::optional<std::string_view> key) {
    return sequence_.begin_run(name, key);
  }
  // Commits the run step `step` (from begin_run) with its encoded result;
  // answers whether storage already held the step.
  Result<bool> commit_run(const RunStep& step, std::vector<std::uint8_t> result);
  // `deadline` is the proposed wake time; `now` the time read with it.
  Result<SleepOutcome> sleep(std::optional<std::string_view> name, std::optional<std::string_view> key,
                             std::int64_t deadline, std::int64_t now);
  // Logs the recorded steps this attempt did not replay; never fails.
  void finish();
  // The warning finish() logs, or nothing when every recorded step was replayed.
  std::optional<std::string> unreplayed_warning() const;

  const std::string& job_id() const { return job_id_; }
  const std::string& run_key() const { return run_key_; }
  const StepSequence& sequence() const { return sequence_; }
  const StepLimits& limits() const { return limits_; }

 private:
  StepAttempt(std::string job_id, std::string run_key, StepSequence sequence, std::optional<std::string> namespace_,
              std::unique_ptr<StepStore> store, const StepLimits& limits)
      : job_id_(std::move(job_id)), run_key_(std::move(run_key)), sequence_(std::move(sequence)),
        namespace_(std::move(namespace_)), store_(std::move(store)), limits_(limits) {}

  std::string job_id_;
  std::string run_key_;
  StepSequence sequence_;
  std::optional<std::string> namespace_;
  std::unique_ptr<StepStore> store_;
  StepLimits limits_;
};

}  // namespace kestal
