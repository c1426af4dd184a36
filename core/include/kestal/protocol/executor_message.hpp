// The messages an executor (a prefork child or an attached executor) sends to
// its scheduler, and their JSON header form. The header carries lengths only;
// result, log-extra and step bytes travel as the frame's payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestal/common/json.hpp"
#include "kestal/model/step_documents.hpp"
#include "kestal/protocol/byte_stream.hpp"

namespace kestal::protocol {

struct ExecutorMessage {
  // First frame of every connection.
  struct Hello {
    std::string executor_id;
    std::string sdk;
    std::string version;
    std::vector<std::string> tasks;
    std::uint32_t slots = 0;
    std::uint32_t protocol_version = 0;
    std::vector<std::string> capabilities;  // absent on the wire: empty
    std::optional<std::string> token;
    bool operator==(const Hello&) const = default;
  };
  struct Heartbeat {
    std::uint32_t free_slots = 0;
    bool operator==(const Heartbeat&) const = default;
  };
  struct Progress {
    std::string job_id;
    std::int32_t progress = 0;
    std::optional<std::string> lease;
    bool operator==(const Progress&) const = default;
  };
  struct TaskLog {
    std::string job_id;
    std::string task_name;
    std::string level;
    std::string message;
    std::optional<std::uint64_t> extra_len;  // none: no extra data
    std::optional<std::string> lease;
    bool operator==(const TaskLog&) const = default;
  };
  struct Success {
    std::string job_id;
    std::optional<std::uint64_t> result_len;  // none: no result (0 is an empty one)
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Success&) const = default;
  };
  struct Failure {
    std::string job_id;
    std::string error;
    std::int32_t retry_count = 0;
    std::int32_t max_retries = 0;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    bool should_retry = false;
    bool timed_out = false;
    std::optional<std::string> lease;
    // True when the executor never started the job (it was saturated,
    // draining or stopped): the attempt should not count against the job's
    // retries. Left out of the header otherwise, so a scheduler that does not
    // know the key sees an ordinary retryable failure.
    std::optional<bool> declined;
    bool operator==(const Failure&) const = default;
  };
  struct Cancelled {
    std::string job_id;
    std::string task_name;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Cancelled&) const = default;
  };
  struct StepCommit {
    std::string job_id;
    std::int32_t seq = 0;
    std::string step_key;
    StepKind kind = StepKind::Run;
    std::optional<std::int64_t> wake_at;
    std::uint64_t payload_len = 0;
    std::optional<std::string> lease;
    bool operator==(const StepCommit&) const = default;
  };
  struct Slept {
    std::string job_id;
    std::string task_name;
    std::int64_t wake_at = 0;
    std::int64_t wall_time_ns = 0;
    std::optional<std::string> lease;
    bool operator==(const Slept&) const = default;
  };

  using Variant =
      std::variant<Hello, Heartbeat, Progress, TaskLog, Success, Failure, Cancelled, StepCommit, Slept>;
  Variant value;

  // The "type" tag of the message.
  std::string_view type_name() const;
  // Bytes of payload that follow the header: extra_len, result_len (none = 0)
  // or payload_len; 0 for the other messages.
  std::uint64_t payload_len() const;
  // The job a message is about; null for Hello and Heartbeat.
  const std::string* job_id() const;
  // The echoed dispatch lease; null for Hello and Heartbeat.
  const std::optional<std::string>* lease() const;

  bool operator==(const ExecutorMessage&) const = default;
};

// The compact header JSON (no newline): "type" first, fields in order; lease,
// token and a step's wake_at left out when none, extra_len and result_len
// written as null when none.
std::string encode_executor_header(const ExecutorMessage& msg);

// Reads one header line (with or without its newline, trailing whitespace
// allowed). Unknown keys are skipped, a key given twice is refused, the tag may
// stand anywhere; null means none for optional fields only.
json::Expected<ExecutorMessage> decode_executor_header(std::string_view line);

// A task-log message with its payload: extra_len is the length of `extra` when
// given (also when 0), none when not.
std::pair<ExecutorMessage, Bytes> build_task_log_frame(std::string job_id, std::string task_name,
                                                       std::string level, std::string message,
                                                       const std::optional<Bytes>& extra);

}  // namespace kestal::protocol
