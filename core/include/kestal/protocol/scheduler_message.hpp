// The messages a scheduler sends to an executor, and their JSON header form.
// A job's payload and a step snapshot travel as the frame's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/step_ack_failure.hpp"
#include "kestal/common/json.hpp"

namespace kestal::protocol {

struct SchedulerMessage {
  // The answer to an executor's hello.
  struct HelloAck {
    std::string scheduler_id;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;
    bool operator==(const HelloAck&) const = default;
  };
  // One job to run; its payload follows the header.
  struct Job {
    std::string id;
    std::string task_name;
    std::uint64_t payload_len = 0;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string queue;
    std::int64_t timeout_ms = 0;
    std::optional<std::string> namespace_;  // "namespace" on the wire
    std::vector<std::string> disabled_middleware;
    std::optional<std::string> metadata;  // a JSON object held as text
    std::optional<std::string> lease;
    bool operator==(const Job&) const = default;
  };
  // Sent right before the job frame of a job with committed steps; the step
  // snapshot follows the header.
  struct JobSteps {
    std::string job_id;
    std::uint64_t payload_len = 0;
    bool operator==(const JobSteps&) const = default;
  };
  // The answer to one step commit.
  struct StepAck {
    std::string job_id;
    std::int32_t seq = 0;
    bool ok = false;
    bool already = false;
    std::optional<std::int64_t> wake_at;
    std::optional<std::string> error;
    std::optional<StepAckFailure> failure;
    bool operator==(const StepAck&) const = default;
  };
  struct Cancel {
    std::string job_id;
    bool operator==(const Cancel&) const = default;
  };
  struct Shutdown {
    bool operator==(const Shutdown&) const = default;
  };

  using Variant = std::variant<HelloAck, Job, JobSteps, StepAck, Cancel, Shutdown>;
  Variant value;

  std::string_view type_name() const;
  // payload_len of a job or job_steps message; 0 for the others.
  std::uint64_t payload_len() const;

  bool operator==(const SchedulerMessage&) const = default;
};

// True for the six type names this build knows.
bool is_scheduler_message_type(std::string_view type);

// The compact header JSON (no newline): "type" first, fields in order; a job's
// lease and a step ack's wake_at, error and failure left out when none, a
// job's namespace and metadata written as null when none.
std::string encode_scheduler_header(const SchedulerMessage& msg);

// Reads one header line. Unknown keys are skipped, a key given twice is
// refused, the tag may stand anywhere, null means absent for every field that
// is not required.
json::Expected<SchedulerMessage> decode_scheduler_header(std::string_view line);

}  // namespace kestal::protocol
