// Shared operational state that admission control and operators read and
// write: paused queues, token buckets, the listing of circuit breakers and
// the key-value settings. One family of the Storage seam (storage.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/breaker_state.hpp"
#include "kestal/model/error.hpp"

namespace kestal {

class QueueControlStore {
 public:
  virtual ~QueueControlStore() = default;

  // A second pause moves paused_at to now; resuming a queue that is not
  // paused is no error.
  virtual Result<void> pause_queue(std::string_view queue_name) = 0;
  virtual Result<void> resume_queue(std::string_view queue_name) = 0;
  virtual Result<std::vector<std::string>> list_paused_queues() = 0;

  // Takes one token from the bucket `key` (created full on first use),
  // refilled at `refill_rate` tokens per second up to `capacity` since its last
  // take; false when less than one token is there. The stored capacity and
  // rate keep the values of the bucket's creation.
  virtual Result<bool> acquire_rate_token(std::string_view key, double capacity, double refill_rate) = 0;

  // Every task's breaker, in no particular order.
  virtual Result<std::vector<CircuitBreakerState>> list_circuit_breakers() = 0;

  virtual Result<std::optional<std::string>> get_setting(std::string_view key) = 0;
  virtual Result<void> set_setting(std::string_view key, std::string_view value) = 0;
  virtual Result<std::map<std::string, std::string>> list_settings() = 0;
  // True when a row was deleted.
  virtual Result<bool> delete_setting(std::string_view key) = 0;
  // Compare-and-set: without `expected` the key must be unset, with it the
  // stored value must equal it. True when the value was written.
  virtual Result<bool> set_setting_if(std::string_view key, const std::optional<std::string>& expected,
                                      std::string_view value) = 0;
};

}  // namespace kestal
