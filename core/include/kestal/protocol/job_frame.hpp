// A job as it travels in a job frame: the header carries the fields an
// executor needs, the payload the job's payload bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kestal/model/job.hpp"
#include "kestal/protocol/scheduler_message.hpp"

namespace kestal::protocol {

// The job message for a dispatch of `job`; payload_len is the payload's size.
SchedulerMessage::Job job_message(const Job& job, std::optional<std::string> lease,
                                  std::vector<std::string> disabled_middleware);

// The job an executor runs from a received job frame: id, task name, payload,
// retry count and limit, queue, timeout, namespace and metadata; every other
// field keeps its initial value.
Job job_from_frame(const SchedulerMessage::Job& msg, Bytes payload);

}  // namespace kestal::protocol
