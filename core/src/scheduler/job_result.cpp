/*
 * Reads the fields that the alternatives of a job result share, and builds the failure for a
 * timeout.
 */
#include "kestal/scheduler/job_result.hpp"

#include <fmt/format.h>

namespace kestal::scheduler {

const std::string& job_id_of(const JobResult& r) {
  // The explicit return type avoids a copy; the reference is valid only as long as `r`.
  return std::visit([](const auto& v) -> const std::string& { return v.job_id; }, r);
}

const std::string& task_name_of(const JobResult& r) {
  return std::visit([](const auto& v) -> const std::string& { return v.task_name; }, r);
}

result::Failure timed_out_failure(std::string job_id, std::string task_name, std::int64_t timeout_ms,
                                  std::int32_t retry_count, std::int32_t max_retries, std::int64_t wall_time_ns) {
  // Filled by position, so the order must follow result::Failure.
  return result::Failure{std::move(job_id), std::move(task_name), fmt::format("job timed out after {}ms", timeout_ms),
                         retry_count,       max_retries,          wall_time_ns,
                         true,              true};
}

}  // namespace kestal::scheduler
