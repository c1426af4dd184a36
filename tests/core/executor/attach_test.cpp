// The hello / hello_ack exchange against a test scheduler: what the executor
// announces, what it keeps of the answer, and each way a scheduler can turn
// the attach down.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kestal/executor/attach.hpp"
#include "kestal/executor/attach_address.hpp"
#include "kestal/protocol/executor_frames.hpp"
#include "test_scheduler.hpp"

namespace kestal::executor {
namespace {

using namespace std::chrono_literals;
using protocol::SchedulerMessage;
using testing::SchedulerSide;
using testing::TestScheduler;

// The values here come back in the assertions on the hello: 3 slots, the two tasks and the token.
// The capabilities name only "steps", so that a "lease" in the hello must have been added by
// attach().
ExecutorConfig config_for_test() {
  ExecutorConfig c = ExecutorConfig::with_defaults();
  c.tasks = {"send_mail", "resize"};
  c.capabilities = {"steps"};
  c.slots = 3;
  c.token = "s3cret";
  // The scheduler's thread must accept, read the hello and answer within
  // this, which a busy machine may take long over: long unless the case is
  // about the time-out itself.
  c.handshake_timeout = 20s;
  return c;
}

// Goes the same way as a real attachment: parse the address, connect, then exchange the hello. The
// config is taken by value, so a caller can still compare its own copy with what was announced.
std::expected<AttachedSession, AttachError> attach_to(const TestScheduler& sched, ExecutorConfig config) {
  auto address = parse_attach_address(sched.address());
  EXPECT_TRUE(address);
  auto transport = connect_attach_address(*address, 5s);
  EXPECT_TRUE(transport) << transport.error().message();
  return attach(std::move(*transport), std::move(config));
}

TEST(ExecutorConfigDefaults, EachExecutorGetsItsOwnIdentity) {
  const auto a = ExecutorConfig::with_defaults();
  const auto b = ExecutorConfig::with_defaults();
  EXPECT_NE(a.executor_id, b.executor_id);
  // The id's text form is 36 characters long: 32 hex digits and 4 hyphens, grouped 8-4-4-4-12.
  ASSERT_EQ(a.executor_id.size(), std::string("python-executor-").size() + 36);
  EXPECT_TRUE(a.executor_id.starts_with("python-executor-"));
  // The version digit opens the third group, at offset 8 + 1 + 4 + 1 = 14 after the prefix.
  EXPECT_EQ(a.executor_id[std::string("python-executor-").size() + 14], '7');  // a version-7 id
}

TEST(Attach, AnnouncesItselfAndKeepsTheSchedulersAnswer) {
  for (auto how : {TestScheduler::Listen::Unix, TestScheduler::Listen::Tcp}) {
    // Later frames may come long after the handshake time-out: the next one
    // is sent only once the executor holds its session and the time-out has
    // passed since.
    auto config = config_for_test();
    config.handshake_timeout = 1s;
    // Declared before the scheduler, whose destructor joins the thread that uses the future and
    // the config by reference; both must outlive it.
    std::promise<void> attached;
    auto session_held = attached.get_future();
    TestScheduler sched(how, [&](SchedulerSide& s) {
      s.ack();
      // Gives up after a bound, so that the thread, and with it the join, ends even if the promise
      // is never set.
      if (session_held.wait_for(30s) != std::future_status::ready) return;
      // With a time-out of 1s the cancel leaves 1.5s after the session is held. A read limit left
      // over from the handshake would have fired by then and failed the read below.
      std::this_thread::sleep_for(config.handshake_timeout + 500ms);
      s.send(SchedulerMessage{SchedulerMessage::Cancel{"job-1"}});
    });
    auto session = attach_to(sched, config);
    // Set before the assertion that may leave the test: a failed attach then releases the
    // scheduler's thread at once, not after its 30s wait.
    attached.set_value();
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->scheduler_id, "sched-1");
    EXPECT_EQ(session->scheduler_capabilities, (std::vector<std::string>{"steps", "side_channel"}));
    EXPECT_EQ(session->config.executor_id, config.executor_id);
    EXPECT_TRUE(session->peer_label.starts_with(how == TestScheduler::Listen::Unix ? "unix:/" : "tcp:127.0.0.1:"))
        << session->peer_label;

    auto later = protocol::read_scheduler_frame_strict(session->read->reader());
    ASSERT_TRUE(later) << later.error().message();
    ASSERT_TRUE(std::holds_alternative<SchedulerMessage::Cancel>(later->message.value));
    // The hello is written by the scheduler's thread, so it is read only after the join.
    sched.join();

    ASSERT_TRUE(sched.hello());
    const auto* hello = std::get_if<protocol::ExecutorMessage::Hello>(&sched.hello()->message.value);
    ASSERT_NE(hello, nullptr);
    EXPECT_EQ(hello->executor_id, config.executor_id);
    EXPECT_EQ(hello->sdk, "python");
    EXPECT_EQ(hello->version, "2.0.0");
    EXPECT_EQ(hello->tasks, config.tasks);
    EXPECT_EQ(hello->slots, 3u);
    EXPECT_EQ(hello->protocol_version, 1u);
    // The configured "steps" comes first and "lease" is appended.
    EXPECT_EQ(hello->capabilities, (std::vector<std::string>{"steps", "lease"}));
    EXPECT_EQ(hello->token, std::optional<std::string>("s3cret"));
  }
}

TEST(Attach, LeaseIsAnnouncedOnceAndNoTokenIsLeftOut) {
  TestScheduler sched(TestScheduler::Listen::Unix, [](SchedulerSide& s) { s.ack({"steps"}); });
  auto config = config_for_test();
  // Here "lease" is configured already and stands first. The hello must keep this order and not
  // gain a second "lease".
  config.capabilities = {"lease", "steps"};
  config.token.reset();
  auto session = attach_to(sched, config);
  ASSERT_TRUE(session) << session.error().message();
  sched.join();
  const auto* hello = std::get_if<protocol::ExecutorMessage::Hello>(&sched.hello()->message.value);
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->capabilities, (std::vector<std::string>{"lease", "steps"}));
  EXPECT_EQ(hello->token, std::nullopt);
}

// One way to turn an attach down: what the scheduler does after reading the hello, and the error
// the executor must report for it.
struct RefusalCase {
  const char* name;
  std::function<void(SchedulerSide&)> play;
  AttachError::Kind kind;
  std::string message_prefix;
  std::chrono::milliseconds handshake_timeout = 20s;
};

TEST(Attach, EachRefusalIsToldApart) {
  const RefusalCase cases[] = {
      {"closes without a word", [](SchedulerSide&) {}, AttachError::Kind::Refused,
       "the scheduler refused the attach (check the attach token)"},
      {"answers with a job",
       [](SchedulerSide& s) {
         // A well-formed frame of the wrong type, so the error has to come from the check on the
         // message and not from decoding.
         SchedulerMessage::Job job;
         job.id = "j";
         job.task_name = "t";
         job.queue = "default";
         s.send(SchedulerMessage{job});
         // The connection closes when the play returns; the pause keeps it open for a moment after
         // the answer.
         std::this_thread::sleep_for(100ms);
       },
       AttachError::Kind::Frame, "expected a hello_ack frame"},
      {"speaks another version",
       [](SchedulerSide& s) {
         s.ack({}, 2);
         std::this_thread::sleep_for(100ms);
       },
       AttachError::Kind::Frame, "protocol version mismatch: we speak 1, peer speaks 2"},
      // Holds the connection until the executor, past its time-out, drops it.
      {"stays silent", [](SchedulerSide& s) { (void)s.read(); }, AttachError::Kind::Frame, "protocol I/O error: ",
       150ms},
  };
  for (const auto& c : cases) {
    TestScheduler sched(TestScheduler::Listen::Tcp, c.play);
    auto config = config_for_test();
    // Only the silent case sets its own value. Its 150ms lies far below the 10s receive limit on
    // the scheduler's side, so the executor is the one to give up first.
    config.handshake_timeout = c.handshake_timeout;
    auto session = attach_to(sched, config);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().kind, c.kind) << c.name;
    // Only the start is compared, because the text after "protocol I/O error: " comes from the
    // failure itself.
    EXPECT_TRUE(session.error().message().starts_with(c.message_prefix)) << c.name << ": " << session.error().message();
  }
}

}  // namespace
}  // namespace kestal::executor
