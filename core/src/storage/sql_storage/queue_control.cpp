// SqlStorage: paused queues, token buckets, breakers and settings.
#include "sql_storage.hpp"

#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/breakers.hpp"
#include "kestal/storage/sql_common/queue_state.hpp"
#include "kestal/storage/sql_common/rate_limits.hpp"
#include "kestal/storage/sql_common/settings.hpp"

namespace kestal::storage {

using sql_common::SqlConn;

Result<void> SqlStorage::pause_queue(std::string_view queue_name) {
  // The pause is stamped with the clock of this process, read after the checkout.
  return with_conn([&](SqlConn c) { return sql_common::pause_queue(c, queue_name, now_ms()); });
}

Result<void> SqlStorage::resume_queue(std::string_view queue_name) {
  return with_conn([&](SqlConn c) { return sql_common::resume_queue(c, queue_name); });
}

Result<std::vector<std::string>> SqlStorage::list_paused_queues() {
  return with_conn([&](SqlConn c) { return sql_common::list_paused_queues(c); });
}

Result<bool> SqlStorage::acquire_rate_token(std::string_view key, double capacity, double refill_rate) {
  // The clock is read before the connection is checked out, so time spent
  // waiting for the pool is not refilled twice.
  const std::int64_t now = now_ms();
  // Capacity and refill rate come with the call and are not remembered by this class, so callers
  // that share a key should agree on them. They are both doubles side by side, and swapping them
  // would compile.
  return with_conn([&](SqlConn c) { return sql_common::acquire_rate_token(c, key, capacity, refill_rate, now); });
}

Result<std::vector<CircuitBreakerState>> SqlStorage::list_circuit_breakers() {
  return with_conn([&](SqlConn c) { return sql_common::list_circuit_breakers(c); });
}

Result<std::optional<CircuitBreakerState>> SqlStorage::update_circuit_breaker(std::string_view task_name,
                                                                              const Change& change) {
  // The change is handed down while the connection is still checked out, so it must not call back
  // into this store for something that needs another one. With a pool of one connection, such a
  // nested call would wait for the connection its own caller holds and end in a pool error.
  return with_conn([&](SqlConn c) { return sql_common::update_circuit_breaker(c, task_name, change); });
}

// A key that is not set can be told from one set to empty text, because the value is optional
// inside the Result.
Result<std::optional<std::string>> SqlStorage::get_setting(std::string_view key) {
  return with_conn([&](SqlConn c) { return sql_common::get_setting(c, key); });
}

Result<void> SqlStorage::set_setting(std::string_view key, std::string_view value) {
  return with_conn([&](SqlConn c) { return sql_common::set_setting(c, key, value, now_ms()); });
}

Result<std::map<std::string, std::string>> SqlStorage::list_settings() {
  return with_conn([&](SqlConn c) { return sql_common::list_settings(c); });
}

Result<bool> SqlStorage::delete_setting(std::string_view key) {
  return with_conn([&](SqlConn c) { return sql_common::delete_setting(c, key); });
}

// expected is optional so that a caller can tell "no value yet" from "an empty value". The Result
// carries two answers: an error when the statement failed, and otherwise a bool for whether the
// setting was written.
Result<bool> SqlStorage::set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                        std::string_view value) {
  return with_conn([&](SqlConn c) { return sql_common::set_setting_if(c, key, expected, value, now_ms()); });
}

}  // namespace kestal::storage
