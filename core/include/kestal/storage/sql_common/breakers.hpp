// Circuit-breaker states on either SQL backend.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "kestal/model/breaker_state.hpp"
#include "kestal/model/error.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

Result<std::optional<CircuitBreakerState>> get_circuit_breaker(SqlConn c, std::string_view task_name);
Result<std::vector<CircuitBreakerState>> list_circuit_breakers(SqlConn c);
// Stores the state whole: an absent time is stored as NULL on both backends.
Result<void> save_circuit_breaker(SqlConn c, const CircuitBreakerState& state);

// A read-modify-write that no concurrent update can interleave with: in one
// write transaction (SQLite IMMEDIATE; PostgreSQL with the row locked FOR
// UPDATE) reads the task's state, hands it to `change` and saves what `change`
// returns (nothing: no write). Returns the state stored afterwards. A task
// without a row has nothing to lock on PostgreSQL, so its first creation is an
// insert that keeps the first writer: a change that loses that race is applied
// again to the row the winner stored.
using BreakerChange = std::function<std::optional<CircuitBreakerState>(const std::optional<CircuitBreakerState>&)>;
Result<std::optional<CircuitBreakerState>> update_circuit_breaker(SqlConn c, std::string_view task_name,
                                                                  const BreakerChange& change);

// A breaker's window and cool-down from a task configuration in seconds (absent:
// 60 s and 300 s), in milliseconds; the product saturates and a negative value
// counts as 0.
struct BreakerDurations {
  std::int64_t window_ms = 60000;
  std::int64_t cooldown_ms = 300000;
};
BreakerDurations breaker_durations_ms(std::optional<std::int64_t> window_seconds,
                                      std::optional<std::int64_t> cooldown_seconds);

}  // namespace kestal::storage::sql_common
