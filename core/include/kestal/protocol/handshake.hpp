// The rules of a connection that need no runtime: the version and capability
// constants, the prefork pool's hello handling, lease fencing of job messages
// and the refusals a step commit can get without reaching storage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/protocol/executor_message.hpp"
#include "kestal/protocol/scheduler_message.hpp"

namespace kestal::protocol {

inline constexpr std::uint32_t WORKER_PROTOCOL_VERSION = 1;
// Durable steps are committed through the connection.
inline constexpr std::string_view CAP_STEPS = "steps";
// Job messages echo the dispatch lease.
inline constexpr std::string_view CAP_LEASE = "lease";
inline constexpr std::string_view PREFORK_SCHEDULER_ID = "prefork";

// The capabilities of a peer that this build acts on; other names are ignored.
struct PeerCapabilities {
  bool steps = false;
  bool lease = false;
  bool operator==(const PeerCapabilities&) const = default;
};
PeerCapabilities capabilities_of(const std::vector<std::string>& names);

// What a prefork pool answers a child's hello with: "lease", then "steps"
// when it relays durable-step commits.
SchedulerMessage::HelloAck prefork_hello_ack(bool relays_steps);

// A child's first frame must be its hello (CoreError::Other otherwise).
Result<const ExecutorMessage::Hello*> expect_child_hello(const ExecutorMessage& first);

// After the ack, the child must speak this build's protocol version
// (CoreError::Other naming both versions and the child's sdk and version).
Result<void> check_child_protocol(const ExecutorMessage::Hello& hello);

// Whether a message may act on its job. `current_lease` is the lease of the
// job's current dispatch when the receiver knows it, none when it does not.
// A known lease must be echoed byte for byte; hellos, heartbeats and messages
// about jobs without a known lease always pass.
bool passes_lease_fence(const ExecutorMessage& msg, const std::optional<std::string>& current_lease);

// The answer to a step commit from an attempt that no longer holds its job
// (fenced off, or not the job the sender runs): failure "superseded".
SchedulerMessage::StepAck refuse_superseded_step(const ExecutorMessage::StepCommit& commit);

// The answer to a step commit when the receiver relays no durable steps:
// failure "retryable".
SchedulerMessage::StepAck refuse_unrelayed_step(const ExecutorMessage::StepCommit& commit);

}  // namespace kestal::protocol
