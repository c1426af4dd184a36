// SqlStorage: lock release, inspection and reaping; the worker registry.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/rules/listing_order.hpp"
#include "kestal/storage/sql_common/locks.hpp"
#include "kestal/storage/sql_common/workers.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

// The owner goes down with the lock name, and the answer has two layers: an error means the
// operation failed, while false is an ordinary reply.
Result<bool> SqlStorage::release_lock(std::string_view lock_name, std::string_view owner_id) {
  return with_conn([&](SqlConn c) { return sql_common::release_lock(c, lock_name, owner_id); });
}

Result<std::optional<LockInfo>> SqlStorage::get_lock_info(std::string_view lock_name) {
  KESTAL_TRY_ASSIGN(auto row, with_conn([&](SqlConn c) { return sql_common::get_lock_info(c, lock_name); }));
  // No such row is a success that holds an empty optional, not an error, so callers have to check
  // both layers.
  if (!row) return std::optional<LockInfo>{};
  // The row is a local copy that is not used again, so its strings are moved out rather than
  // copied.
  return std::optional<LockInfo>(
      LockInfo{std::move(row->lock_name), std::move(row->owner_id), row->acquired_at, row->expires_at});
}

Result<std::uint64_t> SqlStorage::reap_expired_locks(std::int64_t now) {
  return with_conn([&](SqlConn c) { return sql_common::reap_expired_locks(c, now); });
}

Result<void> SqlStorage::register_worker(const WorkerRegistration& registration) {
  // The time is read once the connection is in hand, so a slow checkout does not make a new worker
  // look older than it is; worker_heartbeat does the same.
  return with_conn([&](SqlConn c) { return sql_common::register_worker(c, registration, now_ms()); });
}

Result<void> SqlStorage::worker_heartbeat(std::string_view worker_id,
                                          const std::optional<std::string>& resource_health) {
  return with_conn([&](SqlConn c) { return sql_common::worker_heartbeat(c, worker_id, resource_health, now_ms()); });
}

Result<void> SqlStorage::set_worker_status(std::string_view worker_id, bool draining) {
  return with_conn([&](SqlConn c) { return sql_common::set_worker_status(c, worker_id, draining); });
}

Result<void> SqlStorage::unregister_worker(std::string_view worker_id) {
  return with_conn([&](SqlConn c) { return sql_common::unregister_worker(c, worker_id); });
}

Result<std::vector<WorkerInfo>> SqlStorage::list_workers() {
  KESTAL_TRY_ASSIGN(auto workers, with_conn([&](SqlConn c) { return sql_common::list_workers(c); }));
  // The ordering is applied here in C++, after the connection has gone back to the pool, so both
  // dialects hand their list through the same ordering rule.
  order_workers(workers);
  return workers;
}

}  // namespace kestal::storage
