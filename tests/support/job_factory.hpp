// A job with every required field set, ready to be written into a database.
#pragma once

#include <cstdint>
#include <string>

#include "kestal/model/job.hpp"

namespace kestal::testing {

// The time the storage tests take for now, in milliseconds since the epoch.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

// Pending, task "task", three retries, a one-minute timeout, created and
// scheduled at `at`. The payload holds a zero and a high byte, which every
// blob/bytea round trip must keep.
inline Job stored_job(std::string id, std::string queue, std::int64_t at) {
  Job j;
  j.id = std::move(id);
  j.queue = std::move(queue);
  j.task_name = "task";
  j.payload = {0, 1, 255};
  j.status = JobStatus::Pending;
  j.created_at = at;
  j.scheduled_at = at;
  j.max_retries = 3;
  j.timeout_ms = 60000;
  return j;
}

}  // namespace kestal::testing
