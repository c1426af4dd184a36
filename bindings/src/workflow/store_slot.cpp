#include "store_slot.hpp"

#include "kestal/workflow/redis_store.hpp"
#include "kestal/workflow/sql_store.hpp"

namespace kestal::py::workflow_ops {

Result<std::shared_ptr<workflow::WorkflowStore>> make_workflow_store(const WorkflowHome& home,
                                                                     const std::optional<std::string>& ns, bool open) {
  if (const auto* pool = std::get_if<storage::SharedSqlPool>(&home)) {
    workflow::SqlWorkflowStore::Pool p = std::visit([](const auto& shared) -> workflow::SqlWorkflowStore::Pool {
      return shared;
    }, *pool);
    if (!open) return workflow::SqlWorkflowStore::build(std::move(p), ns);
    KESTAL_TRY_ASSIGN(auto opened, workflow::SqlWorkflowStore::open(std::move(p), ns));
    return opened;
  }
  // Redis: keys under the queue's prefix; nothing to open or migrate.
  const auto& redis = std::get<RedisHome>(home);
  return workflow::open_redis_workflow_store(redis.url, redis.key_prefix, ns);
}

void WorkflowAccess::publish(const std::shared_ptr<workflow::WorkflowStore>& candidate) {
  std::shared_ptr<workflow::WorkflowStore> empty;
  // A store published meanwhile by another caller stays; this one is then
  // used for the current call only.
  slot_.compare_exchange_strong(empty, candidate, std::memory_order_acq_rel, std::memory_order_acquire);
}

Result<std::shared_ptr<workflow::WorkflowStore>> WorkflowAccess::store() {
  if (auto held = slot_.load(std::memory_order_acquire)) return held;
  std::lock_guard lock(open_mu_);
  // Another caller may have opened it while this one waited.
  if (auto held = slot_.load(std::memory_order_acquire)) return held;
  KESTAL_TRY_ASSIGN(auto built, make_workflow_store(home_, ns_, auto_migrate_));
  publish(built);
  return built;
}

Result<std::vector<std::string>> WorkflowAccess::run_migrations() {
  // Redis keeps no schema: there is nothing to migrate.
  if (std::holds_alternative<RedisHome>(home_)) return std::vector<std::string>{};
  std::lock_guard lock(open_mu_);
  KESTAL_TRY_ASSIGN(auto built, make_workflow_store(home_, ns_, false));
  KESTAL_TRY_ASSIGN(auto applied, built->migrate());
  publish(built);
  return applied;
}

}  // namespace kestal::py::workflow_ops
