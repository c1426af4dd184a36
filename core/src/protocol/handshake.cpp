/*
 * Holds the decisions made around the worker handshake and around step commits, without doing any
 * I/O. The hello side builds our ack, picks the hello out of the child's first frame and compares
 * protocol versions. The commit side tests a message's lease against the current one and builds
 * the acks that refuse a step. Sending an ack or dropping a message is left to the caller.
 */
#include "kestal/protocol/handshake.hpp"

#include <fmt/format.h>

namespace kestal::protocol {

namespace {

SchedulerMessage::StepAck refusal(const ExecutorMessage::StepCommit& commit, std::string error,
                                  StepAckFailure failure) {
  return SchedulerMessage::StepAck{commit.job_id, commit.seq, false, false, std::nullopt, std::move(error),
                                   failure};
}

}  // namespace

// Names that match no known capability are ignored, and repeats change nothing.
PeerCapabilities capabilities_of(const std::vector<std::string>& names) {
  PeerCapabilities caps;
  for (const auto& n : names) {
    if (n == CAP_STEPS) caps.steps = true;
    if (n == CAP_LEASE) caps.lease = true;
  }
  return caps;
}

SchedulerMessage::HelloAck prefork_hello_ack(bool relays_steps) {
  SchedulerMessage::HelloAck ack{std::string(PREFORK_SCHEDULER_ID), WORKER_PROTOCOL_VERSION,
                                 {std::string(CAP_LEASE)}};
  if (relays_steps) ack.capabilities.emplace_back(CAP_STEPS);
  return ack;
}

// The returned pointer points into first, so it is valid only while first lives and keeps holding
// that hello.
Result<const ExecutorMessage::Hello*> expect_child_hello(const ExecutorMessage& first) {
  const auto* hello = std::get_if<ExecutorMessage::Hello>(&first.value);
  if (!hello)
    return std::unexpected(CoreError::other("child sent a non-hello frame before the handshake completed"));
  return hello;
}

Result<void> check_child_protocol(const ExecutorMessage::Hello& hello) {
  if (hello.protocol_version == WORKER_PROTOCOL_VERSION) return {};
  return std::unexpected(CoreError::other(fmt::format(
      "child speaks worker protocol {}, we speak {} (child is {} {}; check KESTAL_PYTHON points at the "
      "same install)",
      hello.protocol_version, WORKER_PROTOCOL_VERSION, hello.sdk, hello.version)));
}

// Messages without a lease slot pass, and so does everything while no lease is current. Otherwise
// the lease must be present and equal: with "a" current, "a" passes, but "b" or an empty slot
// fails.
bool passes_lease_fence(const ExecutorMessage& msg, const std::optional<std::string>& current_lease) {
  const auto* lease = msg.lease();
  if (lease == nullptr || !current_lease) return true;
  return lease->has_value() && **lease == *current_lease;
}

SchedulerMessage::StepAck refuse_superseded_step(const ExecutorMessage::StepCommit& commit) {
  return refusal(commit, CoreError::claim_lost(commit.job_id).message(), StepAckFailure::Superseded);
}

SchedulerMessage::StepAck refuse_unrelayed_step(const ExecutorMessage::StepCommit& commit) {
  return refusal(commit,
                 fmt::format("step '{}' of job {} cannot be committed: this worker relays no durable steps",
                             commit.step_key, commit.job_id),
                 StepAckFailure::Retryable);
}

}  // namespace kestal::protocol
