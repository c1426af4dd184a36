// Per-task circuit breaker over its stored state. Every operation loads the
// task's record, applies one rule and saves the whole record when it changed.
// A task without a stored record has no breaker: allow answers yes and the
// record operations do nothing.
//
// A store that can apply a change to one task's record atomically
// (update_circuit_breaker) keeps concurrent workers from overwriting each
// other's counts; the default is a plain load and save, where the last save
// wins.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "kestal/model/breaker_state.hpp"
#include "kestal/model/error.hpp"

namespace kestal {

// The two storage operations the breaker needs.
class BreakerStore {
 public:
  virtual ~BreakerStore() = default;
  virtual Result<std::optional<CircuitBreakerState>> get_circuit_breaker(std::string_view task_name) = 0;
  virtual Result<void> save_circuit_breaker(const CircuitBreakerState& state) = 0;

  // Hands the task's record (or nothing) to `change` and saves what it
  // returns (nothing: no write); returns the record stored afterwards.
  using Change = std::function<std::optional<CircuitBreakerState>(const std::optional<CircuitBreakerState>&)>;
  virtual Result<std::optional<CircuitBreakerState>> update_circuit_breaker(std::string_view task_name,
                                                                            const Change& change);
};

struct CircuitBreakerConfig {
  std::int64_t window_ms = 60000;
  std::int64_t cooldown_ms = 300000;
  double half_open_success_rate = CircuitBreakerState::kDefaultHalfOpenSuccessRate;
  std::int32_t threshold = 0;
  std::int32_t half_open_max_probes = CircuitBreakerState::kDefaultHalfOpenMaxProbes;
};

// The operations take the current time (ms since the epoch) so that one
// reading serves the whole operation; callers pass now_ms().
struct CircuitBreaker {
  // Creates a closed breaker unless the task already has one (kept as stored).
  static Result<void> register_task(BreakerStore& store, std::string_view task_name,
                                    const CircuitBreakerConfig& config);
  static Result<bool> allow(BreakerStore& store, std::string_view task_name, std::int64_t now);
  static Result<void> record_failure(BreakerStore& store, std::string_view task_name, std::int64_t now);
  static Result<void> record_success(BreakerStore& store, std::string_view task_name, std::int64_t now);
};

// What `BreakerRules::allow` decided, and whether the record changed.
struct BreakerAdmission {
  bool allowed = true;
  bool changed = false;
};

// The rules themselves, on a loaded record. Each reports whether the record
// changed and must be saved.
struct BreakerRules {
  static BreakerAdmission allow(CircuitBreakerState& s, std::int64_t now);
  static bool record_failure(CircuitBreakerState& s, std::int64_t now);
  static bool record_success(CircuitBreakerState& s, std::int64_t now);
};

}  // namespace kestal
