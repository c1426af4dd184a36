// The stored state of one task's circuit breaker: a JSON document on Redis,
// the columns of `circuit_breakers` (same names, same order) on SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestal/common/json.hpp"

namespace kestal {

// Codes stored in `CircuitBreakerState::state`. Other stored codes act as closed.
enum class CircuitState : std::int32_t { Closed = 0, Open = 1, HalfOpen = 2 };

struct CircuitBreakerState {
  static constexpr std::int32_t kDefaultHalfOpenMaxProbes = 5;
  static constexpr double kDefaultHalfOpenSuccessRate = 0.8;

  std::string task_name;
  std::int32_t state = 0;
  std::int32_t failure_count = 0;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> opened_at;
  std::optional<std::int64_t> half_open_at;
  std::int32_t threshold = 0;
  std::int64_t window_ms = 0;
  std::int64_t cooldown_ms = 0;
  std::int32_t half_open_max_probes = kDefaultHalfOpenMaxProbes;
  double half_open_success_rate = kDefaultHalfOpenSuccessRate;
  std::int32_t half_open_probe_count = 0;
  std::int32_t half_open_success_count = 0;
  std::int32_t half_open_failure_count = 0;

  // Appends the compact document. A non-finite success rate has no JSON
  // number and is written as null, which the reader takes as the default rate.
  void serialize(std::string& out) const;
  // Object form (any key order) or positional array of 9 to 14 values.
  static json::Expected<CircuitBreakerState> deserialize(std::string_view text);

  bool operator==(const CircuitBreakerState&) const = default;
};

}  // namespace kestal
