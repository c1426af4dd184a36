/*
 * Checks the message-level rules of the scheduler and child worker exchange without any socket or
 * process. The tests build message values by hand, pass them to free functions and compare the
 * returned values or error texts. They follow the order of a session: the child's first frame and
 * its protocol version, the capability exchange, the lease comparison on later messages, and the
 * refusal of step commits. The last test turns a job into its frame message and back, with the
 * payload bytes handed over separately.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestal/protocol/handshake.hpp"
#include "kestal/protocol/job_frame.hpp"

namespace kestal::protocol {
namespace {

using E = ExecutorMessage;
using S = SchedulerMessage;

// Only the protocol version varies. The id, the "python" and the "2.0.0" given here reappear in
// the expectations below, so changing them breaks the exact version error text.
E::Hello hello(std::uint32_t version) { return E::Hello{"c1", "python", "2.0.0", {"t"}, 1, version, {}, std::nullopt}; }

TEST(HandshakeTest, ChildHelloChecks) {
  // The result is dereferenced twice to reach the hello, so the message stays in a named variable
  // that outlives its use.
  const E first_ok{hello(1)};
  auto got = expect_child_hello(first_ok);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->executor_id, "c1");
  EXPECT_TRUE(check_child_protocol(**got));

  // Both frames are well formed; they are refused only for arriving before the hello, and the kind
  // of frame does not change the error text.
  for (const E& early : {E{E::Heartbeat{1}}, E{E::Progress{"j", 1, std::nullopt}}}) {
    auto refused = expect_child_hello(early);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "child sent a non-hello frame before the handshake completed");
  }

  // The version check is a separate step from the frame check: it takes the hello itself and
  // accepts 1 but not 2.
  auto version = check_child_protocol(hello(2));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(),
            "child speaks worker protocol 2, we speak 1 (child is python 2.0.0; check KESTAL_PYTHON points at the "
            "same install)");
}

TEST(HandshakeTest, PreforkAckAndCapabilities) {
  EXPECT_EQ(prefork_hello_ack(false), (S::HelloAck{"prefork", 1, {"lease"}}));
  EXPECT_EQ(prefork_hello_ack(true), (S::HelloAck{"prefork", 1, {"lease", "steps"}}));
  // The first flag stands for "steps" and the second for "lease". Unknown names such as
  // "side_channel" are ignored, and matching is case-sensitive, so "Steps" sets nothing.
  EXPECT_EQ(capabilities_of({}), (PeerCapabilities{false, false}));
  EXPECT_EQ(capabilities_of({"steps", "side_channel"}), (PeerCapabilities{true, false}));
  EXPECT_EQ(capabilities_of({"lease", "Steps"}), (PeerCapabilities{false, true}));
  EXPECT_EQ(capabilities_of({"lease", "steps"}), (PeerCapabilities{true, true}));
}

TEST(LeaseFenceTest, KnownLeasesMustBeEchoedExactly) {
  struct Case {
    std::string name;
    ExecutorMessage msg;
    std::optional<std::string> current;
    bool passes;
  };
  // Once a lease is known, a message about a job must echo it byte for byte, so a missing echo
  // fails just like a wrong one. With no known lease both forms pass, and hello and heartbeat,
  // which name no job, pass in either case.
  const std::vector<Case> cases = {
      {"same lease", E{E::Success{"j", std::nullopt, "t", 1, "L1"}}, "L1", true},
      {"older lease", E{E::Failure{"j", "e", 0, 0, "t", 1, false, false, "L0"}}, "L1", false},
      {"no lease echoed", E{E::Progress{"j", 1, std::nullopt}}, "L1", false},
      {"lease differs only by case", E{E::StepCommit{"j", 0, "k", StepKind::Run, std::nullopt, 0, "l1"}}, "L1", false},
      {"empty echo against a lease", E{E::Slept{"j", "t", 1, 1, ""}}, "L1", false},
      {"job without a known lease", E{E::Cancelled{"j", "t", 1, std::nullopt}}, std::nullopt, true},
      {"job without a known lease, lease echoed", E{E::TaskLog{"j", "t", "I", "m", std::nullopt, "L9"}},
       std::nullopt, true},
      {"hello", E{hello(1)}, "L1", true},
      {"heartbeat", E{E::Heartbeat{0}}, "L1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passes_lease_fence(c.msg, c.current), c.passes);
  }
}

TEST(StepRefusalTest, RefusalAcksCarryTheirClass) {
  const E::StepCommit commit{"job-7", 3, "charge", StepKind::Run, std::nullopt, 0, "L"};
  EXPECT_EQ(refuse_superseded_step(commit), (S::StepAck{"job-7", 3, false, false, std::nullopt,
                                                         "execution claim lost for job job-7",
                                                         StepAckFailure::Superseded}));
  EXPECT_EQ(refuse_unrelayed_step(commit),
            (S::StepAck{"job-7", 3, false, false, std::nullopt,
                        "step 'charge' of job job-7 cannot be committed: this worker relays no durable steps",
                        StepAckFailure::Retryable}));
  // The committing side turns the answers back into the matching core errors.
  const auto superseded = refuse_superseded_step(commit);
  // The error and failure fields are optional, so these dereferences rely on the refusal having
  // filled both.
  EXPECT_EQ(step_ack_error("job-7", &*superseded.error, *superseded.failure).kind(), CoreError::Kind::ClaimLost);
  const auto unrelayed = refuse_unrelayed_step(commit);
  EXPECT_EQ(step_ack_error("job-7", &*unrelayed.error, *unrelayed.failure).kind(), CoreError::Kind::Other);
}

TEST(JobFrameTest, JobTravelsAndComesBack) {
  Job job;
  job.id = "job-1";
  job.queue = "emails";
  job.task_name = "send";
  job.payload = {1, 2, 3};
  job.retry_count = 2;
  job.max_retries = 5;
  job.timeout_ms = 30000;
  job.namespace_ = "tenant";
  job.metadata = R"({"a":1})";
  // Set to something other than zero so that the loss of the priority shows in the round trip.
  job.priority = 9;

  // The message carries only the payload length, 3 for the bytes 1, 2, 3, which is why the bytes
  // must be passed again to rebuild the job.
  const auto msg = job_message(job, "lease-1", {"audit"});
  EXPECT_EQ(msg, (S::Job{"job-1", "send", 3, 2, 5, "emails", 30000, "tenant", {"audit"}, R"({"a":1})", "lease-1"}));

  const Job back = job_from_frame(msg, job.payload.to_bytes());
  EXPECT_EQ(back.id, job.id);
  EXPECT_EQ(back.queue, job.queue);
  EXPECT_EQ(back.task_name, job.task_name);
  EXPECT_EQ(back.payload, job.payload);
  EXPECT_EQ(back.retry_count, job.retry_count);
  EXPECT_EQ(back.max_retries, job.max_retries);
  EXPECT_EQ(back.timeout_ms, job.timeout_ms);
  EXPECT_EQ(back.namespace_, job.namespace_);
  EXPECT_EQ(back.metadata, job.metadata);
  EXPECT_EQ(back.priority, 0);  // not carried by the frame
}

}  // namespace
}  // namespace kestal::protocol
