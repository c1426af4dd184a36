/*
 * Forwards the step calls of one attempt to a storage, adding the attempt held in attempt_ to both
 * kinds of commit, while the replay read goes by job and namespace alone.
 */
#include "kestal/storage/storage_step_store.hpp"

namespace kestal {

Result<std::vector<StoredStep>> StorageStepStore::load_steps(std::string_view job_id,
                                                             const std::optional<std::string>& namespace_) {
  return storage_->load_steps(job_id, namespace_);
}

Result<bool> StorageStepStore::commit_step(const StepWrite& write, const StepLimits& limits,
                                           const std::optional<std::string>& namespace_) {
  return storage_->record_step(write, attempt_, limits, namespace_);
}

// The deadline is handed on in the position that SqlStorage::record_sleep_step calls wake_at,
// unchanged. The caller cannot name another attempt.
Result<SleepCommit> StorageStepStore::commit_sleep_step(const StepWrite& write, std::int64_t deadline,
                                                        const StepLimits& limits,
                                                        const std::optional<std::string>& namespace_) {
  return storage_->record_sleep_step(write, attempt_, deadline, limits, namespace_);
}

}  // namespace kestal
