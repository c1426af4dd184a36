// PyTaskConfig: one task's scheduling and resilience settings, carried from
// the package to run_worker. It checks Python types only; the worker judges
// the values when it starts.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pyhelpers.hpp"

namespace kestal::py {

struct TaskConfigValue {
  std::string name;
  std::int32_t max_retries = 3;
  double retry_backoff = 1.0;
  std::int64_t timeout = 300;
  std::int32_t priority = 0;
  std::optional<std::string> rate_limit;
  std::string queue = "default";
  std::optional<std::int32_t> circuit_breaker_threshold;
  std::optional<std::int64_t> circuit_breaker_window;
  std::optional<std::int64_t> circuit_breaker_cooldown;
  std::optional<std::vector<double>> retry_delays;
  std::optional<std::int64_t> max_retry_delay;
  std::optional<std::int32_t> max_concurrent;
  std::optional<std::int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<std::int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

struct TaskConfigObject {
  PyObject_HEAD
  TaskConfigValue* v;
};

PyType_Spec* task_config_type_spec();

// A copy of the configuration when `o` is a PyTaskConfig of this module;
// TypeError otherwise.
bool task_config_of(PyObject* o, PyObject* type, TaskConfigValue& out);

}  // namespace kestal::py
