// What a scheduler is configured with: its own settings, and the policies of
// the tasks and queues it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "kestal/rules/backoff.hpp"
#include "kestal/rules/breaker.hpp"
#include "kestal/scheduler/retention.hpp"

namespace kestal::scheduler {

// A token bucket: `capacity` tokens, refilled at `refill_per_sec`.
struct RateSpec {
  double capacity = 0;
  double refill_per_sec = 0;
};

struct RetryPolicy {
  std::optional<std::vector<std::int64_t>> delays;  // one per retry index
  std::int64_t base_delay_ms = 1000;
  std::int64_t max_delay_ms = 300000;
  std::int32_t max_retries = 3;

  RetryBackoff backoff() const { return RetryBackoff{delays, base_delay_ms, max_delay_ms}; }
};

struct TaskPolicy {
  std::optional<RateSpec> rate_limit;
  std::optional<CircuitBreakerConfig> circuit_breaker;
  std::optional<RateSpec> retry_budget;
  std::optional<std::size_t> max_in_flight_per_task;
  RetryPolicy retry;
  std::optional<std::int32_t> max_concurrent;  // Running jobs of the task across all workers
  bool on_excess_drop = false;                 // on_excess "drop"; "defer" or none is false
};

struct QueueConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<std::int32_t> max_concurrent;  // Running jobs of the queue across all workers
};

// Both positive.
struct CodelConfig {
  std::int64_t target_ms = 0;
  std::int64_t interval_ms = 0;
};

struct SchedulerConfig {
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::size_t> max_in_flight;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::optional<RetentionConfig> retention;
  std::chrono::milliseconds poll_interval{50};
  std::size_t batch_size = 1;  // 1: one job per pass; 2 or more: batch claims
  std::uint32_t reap_interval = 100;
  std::uint32_t periodic_interval = 60;
  std::uint32_t cleanup_interval = 1200;
  std::uint32_t dlq_auto_retry_max = 1;
  std::uint32_t dlq_auto_retry_interval = 60;
};

}  // namespace kestal::scheduler
