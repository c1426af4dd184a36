// Durable-step rows of running jobs. Each write is fenced on the attempt
// inside its own transaction, so a superseded attempt never adds a step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/store.hpp"
#include "kestal/step/stored_step.hpp"
#include "kestal/storage/attempt.hpp"

namespace kestal {

class StepRowStore {
 public:
  virtual ~StepRowStore() = default;

  // The job's rows in ascending position (with a namespace, only its rows).
  virtual Result<std::vector<StoredStep>> load_steps(std::string_view job_id,
                                                     const std::optional<std::string>& ns) = 0;
  // Records a run step: true when this very step was already stored (a
  // replay), false when stored now. A result above the step-bytes limit is
  // refused before storage is touched; a mismatch with what is stored is
  // StepDivergence; a limit StepLimitExceeded; a lost attempt ClaimLost. A
  // claim row that went missing while the attempt holds the job is restored.
  virtual Result<bool> record_step(const StepWrite& write, const Attempt& attempt, const StepLimits& limits,
                                   const std::optional<std::string>& ns) = 0;
  // Records a sleep step (the stored deadline wins on a replay) and parks the
  // job: Pending at that deadline, claim released, retry count kept.
  virtual Result<SleepCommit> record_sleep_step(const StepWrite& write, const Attempt& attempt,
                                                std::int64_t wake_at, const StepLimits& limits,
                                                const std::optional<std::string>& ns) = 0;
};

}  // namespace kestal
