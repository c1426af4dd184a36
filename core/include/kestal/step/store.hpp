// Where a step session reads and writes its steps. A worker holding the job's
// execution claim uses one over storage; an attached executor one over its
// connection to the scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/step/limits.hpp"
#include "kestal/step/stored_step.hpp"

namespace kestal {

struct SleepCommit {
  bool already_held = false;  // storage already held this sleep
  std::int64_t deadline = 0;  // the deadline storage settled on
};

class StepStore {
 public:
  virtual ~StepStore() = default;
  virtual bool supports_steps() = 0;
  // The job's recorded steps in ascending position.
  virtual Result<std::vector<StoredStep>> load_steps(std::string_view job_id,
                                                     const std::optional<std::string>& namespace_) = 0;
  // Whether storage already held this very step.
  virtual Result<bool> commit_step(const StepWrite& write, const StepLimits& limits,
                                   const std::optional<std::string>& namespace_) = 0;
  // Records a sleep with the proposed deadline (kept as stored when the sleep
  // was already held); the job goes back to pending until the deadline.
  virtual Result<SleepCommit> commit_sleep_step(const StepWrite& write, std::int64_t deadline,
                                                const StepLimits& limits,
                                                const std::optional<std::string>& namespace_) = 0;
};

}  // namespace kestal
