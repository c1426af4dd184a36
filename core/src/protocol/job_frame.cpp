/*
 * Converts between a Job and the job message that describes it in a frame header, with the payload
 * bytes travelling apart from the header.
 */
#include "kestal/protocol/job_frame.hpp"

namespace kestal::protocol {

SchedulerMessage::Job job_message(const Job& job, std::optional<std::string> lease,
                                  std::vector<std::string> disabled_middleware) {
  return SchedulerMessage::Job{job.id,         job.task_name,      job.payload.size(),
                               job.retry_count, job.max_retries,   job.queue,
                               job.timeout_ms, job.namespace_,     std::move(disabled_middleware),
                               job.metadata,   std::move(lease)};
}

// The lease and disabled_middleware of the message are not copied into the Job, so a caller that
// needs them must take them from msg.
Job job_from_frame(const SchedulerMessage::Job& msg, Bytes payload) {
  Job job;
  job.id = msg.id;
  job.task_name = msg.task_name;
  job.payload = std::move(payload);
  job.retry_count = msg.retry_count;
  job.max_retries = msg.max_retries;
  job.queue = msg.queue;
  job.timeout_ms = msg.timeout_ms;
  job.namespace_ = msg.namespace_;
  job.metadata = msg.metadata;
  return job;
}

}  // namespace kestal::protocol
