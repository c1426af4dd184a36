/*
 * Opens the store on demand: store() tests the flag without the lock and again under it, while
 * run_migrations() goes straight to migrating.
 */
#include "store_slot.hpp"

namespace kestal::py::workflow_ops {

Result<std::shared_ptr<workflow::WorkflowStore>> WorkflowAccess::store() {
  if (opened_.load(std::memory_order_acquire)) return store_;
  std::lock_guard lock(open_mu_.get());
  // Another caller may have opened it while this one waited.
  if (opened_.load(std::memory_order_acquire)) return store_;
  if (auto_migrate_) KESTAL_TRY(store_->migrate());
  // Reached only after a successful migration, so a failure leaves the flag false.
  opened_.store(true, std::memory_order_release);
  return store_;
}

Result<std::vector<std::string>> WorkflowAccess::run_migrations() {
  std::lock_guard lock(open_mu_.get());
  KESTAL_TRY_ASSIGN(auto applied, store_->migrate());
  opened_.store(true, std::memory_order_release);
  return applied;
}

}  // namespace kestal::py::workflow_ops
