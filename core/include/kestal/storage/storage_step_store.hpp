// The step store of a worker that holds a job's execution claim: every write
// goes to storage with the attempt's owner, retry count and epoch, so storage
// refuses it once the attempt has lost the job.
//
//   auto store = std::make_unique<StorageStepStore>(storage, worker_id, Attempt{...});
//   auto session = StepAttempt::open(std::move(store), job, limits);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/step/store.hpp"
#include "kestal/storage/attempt.hpp"
#include "kestal/storage/step_row_store.hpp"

namespace kestal {

class StorageStepStore final : public StepStore {
 public:
  // Shares the storage (a Storage handle converts); bound to one attempt.
  StorageStepStore(std::shared_ptr<StepRowStore> storage, Attempt attempt)
      : storage_(std::move(storage)), attempt_(std::move(attempt)) {}

  bool supports_steps() override { return true; }
  Result<std::vector<StoredStep>> load_steps(std::string_view job_id,
                                             const std::optional<std::string>& namespace_) override;
  Result<bool> commit_step(const StepWrite& write, const StepLimits& limits,
                           const std::optional<std::string>& namespace_) override;
  Result<SleepCommit> commit_sleep_step(const StepWrite& write, std::int64_t deadline, const StepLimits& limits,
                                        const std::optional<std::string>& namespace_) override;

  const Attempt& attempt() const { return attempt_; }

 private:
  std::shared_ptr<StepRowStore> storage_;
  Attempt attempt_;
};

}  // namespace kestal
