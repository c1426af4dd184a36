// The step store of a job run for an attached executor: the steps committed
// before arrive as the step snapshot sent ahead of the job, and each new step
// is committed through the relay object the executor hands in, which answers
// with the scheduler's acknowledgement.
#pragma once

#include <Python.h>

#include <memory>

#include "kestal/model/job.hpp"
#include "kestal/step/store.hpp"

namespace kestal::py {

class AttachedStepStore final : public StepStore {
 public:
  // Keeps a reference to `relay`; built and destroyed with the interpreter
  // lock held.
  AttachedStepStore(PyObject* relay, std::shared_ptr<const Bytes> snapshot);
  ~AttachedStepStore() override;
  AttachedStepStore(const AttachedStepStore&) = delete;
  AttachedStepStore& operator=(const AttachedStepStore&) = delete;

  bool supports_steps() override { return true; }
  // Decodes the snapshot (an empty one holds no steps).
  Result<std::vector<StoredStep>> load_steps(std::string_view job_id,
                                             const std::optional<std::string>& namespace_) override;
  // Both commit through the relay and may be called with the interpreter lock
  // released: they take it for the call.
  Result<bool> commit_step(const StepWrite& write, const StepLimits& limits,
                           const std::optional<std::string>& namespace_) override;
  Result<SleepCommit> commit_sleep_step(const StepWrite& write, std::int64_t deadline, const StepLimits& limits,
                                        const std::optional<std::string>& namespace_) override;

 private:
  PyObject* relay_;
  std::shared_ptr<const Bytes> snapshot_;
};

}  // namespace kestal::py
