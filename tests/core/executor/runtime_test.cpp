// A running attachment against a test scheduler and a scripted pool: jobs in
// and results out, refusals, draining, progress and log lines, the step
// relay, the scheduler's own shutdown and cancel, and the executor's shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "kestal/executor/attach_address.hpp"
#include "kestal/executor/executor_handle.hpp"
#include "kestal/protocol/step_snapshot.hpp"
#include "test_scheduler.hpp"

namespace kestal::executor {
namespace {

using namespace std::chrono_literals;
using protocol::ExecutorMessage;
using protocol::SchedulerMessage;
using testing::SchedulerSide;
using testing::TestScheduler;

// A pool that answers each job with its payload reversed, or holds every job
// until released; it records cancels and whether it was stopped.
class ScriptedPool final : public scheduler::TaskRunner {
 public:
  explicit ScriptedPool(bool hold = false) : hold_(hold) {}

  // While held, the loop takes nothing from the channel, so jobs pile up there and a closed
  // channel goes unnoticed: only release() or abandon() gets it out of that state. Otherwise it
  // polls, and returns once the channel is both closed and empty, so jobs queued before the close
  // are still answered.
  void run(scheduler::WorkerChannel& jobs, std::shared_ptr<scheduler::ResultChannel> results,
           const scheduler::RunHooks&) override {
    while (!abandoned_) {
      if (hold_) {
        std::unique_lock lock(mutex_);
        // abandon() sets its flag without taking the mutex, so its notify can fall between the
        // check and the sleep. The 10ms bound makes the loop look again anyway.
        changed_.wait_for(lock, 10ms, [&] { return !hold_ || abandoned_.load(); });
        continue;
      }
      auto job = jobs.recv_for(10ms);
      if (!job) {
        if (jobs.is_closed() && jobs.size() == 0) return;
        continue;
      }
      // Reversing makes the answer depend on the payload: "abc" comes back as "cba". The fixed 7
      // below is the wall time the tests look for. The job's lease is not passed on, so a lease on
      // the outgoing frame is the executor's own doing.
      Bytes out(std::make_reverse_iterator(job->payload.end()), std::make_reverse_iterator(job->payload.begin()));
      results->try_send(scheduler::JobResult{scheduler::result::Success{job->id, job->task_name, out, 7, std::nullopt}});
    }
  }
  // Only records the call; run() goes on until the channel is closed and empty or the pool is
  // abandoned.
  void stop() override { stopped = true; }
  // Called from the executor's side while a test may be reading the set, hence the mutex here and
  // in cancelled().
  void cancel(std::string_view id) override {
    std::lock_guard lock(mutex_);
    cancels.insert(std::string(id));
  }
  void install_lease_map(std::shared_ptr<scheduler::LeaseRegistry>) override {}
  // Ends run() even while jobs are held or queued; those are left unanswered.
  void abandon() override {
    abandoned_ = true;
    changed_.notify_all();
  }
  void join(std::chrono::milliseconds) override {}
  // The hold is lifted for good: nothing sets it again, and the jobs queued so far are then
  // answered in channel order.
  void release() {
    {
      std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  std::set<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancels;
  }

  std::atomic<bool> stopped{false};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_;
  std::atomic<bool> abandoned_{false};
  std::set<std::string> cancels;
};

// Members are destroyed in reverse order, so the handle goes before the scheduler it is attached
// to.
struct Attached {
  std::unique_ptr<TestScheduler> sched;
  std::unique_ptr<ExecutorHandle> handle;
  // The first call waits for the scheduler's thread to end. From then on the test's own threads do
  // the reading and writing on the connection.
  SchedulerSide& side() { return sched->side(); }
  ExecutorShared& shared() { return *handle->shared(); }
};

// Connects a running executor to a scheduler that has acknowledged the hello with `capabilities`
// and then leaves the connection to the test. What the scheduler offers decides whether steps,
// progress and log lines can be sent at all, so tests narrow the list to switch those off.
Attached attach_with(std::shared_ptr<scheduler::TaskRunner> pool,
                     std::vector<std::string> capabilities = {"steps", "side_channel"}, std::uint32_t slots = 2,
                     std::chrono::milliseconds budget = 2s) {
  Attached a;
  a.sched = std::make_unique<TestScheduler>(TestScheduler::Listen::Unix, std::move(capabilities));
  auto address = parse_attach_address(a.sched->address());
  auto transport = connect_attach_address(*address, 5s);
  EXPECT_TRUE(transport) << transport.error().message();
  auto config = ExecutorConfig::with_defaults();
  config.tasks = {"send_mail"};
  config.slots = slots;
  config.shutdown_budget = budget;
  // Short, so that a test waiting for a heartbeat with a certain content gets one soon. It also
  // means heartbeats turn up between the other frames, which is why next_frame() skips them.
  config.heartbeat_interval = 50ms;
  auto session = attach(std::move(*transport), config);
  EXPECT_TRUE(session) << session.error().message();
  auto handle = ExecutorHandle::start(std::move(*session), std::move(pool));
  EXPECT_TRUE(handle) << handle.error().message();
  a.handle = std::move(*handle);
  return a;
}

// The retry count of 1 is there to be found again in a failure frame. A failed send is recorded
// against the test, but the assertion returns only from this helper, not from the caller.
void send_job(SchedulerSide& side, const std::string& id, const std::string& payload,
              std::optional<std::string> lease = std::nullopt) {
  SchedulerMessage::Job job;
  job.id = id;
  job.task_name = "send_mail";
  job.queue = "default";
  job.retry_count = 1;
  job.max_retries = 3;
  job.payload_len = payload.size();
  job.lease = std::move(lease);
  ASSERT_TRUE(side.send(SchedulerMessage{job}, protocol::as_bytes(payload)));
}

// Whether `done` came true within a bound far past what the executor's own
// threads need, even on a busy machine.
template <typename Pred>
bool eventually(Pred done) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The next frame that is not a heartbeat.
protocol::ExecutorFrame next_frame(SchedulerSide& side) {
  for (;;) {
    auto f = side.read();
    EXPECT_TRUE(f) << f.error().message();
    // After a failed read the caller gets an empty heartbeat, a type it never asks for, so its own
    // check on the message type fails too.
    if (!f) return protocol::ExecutorFrame{ExecutorMessage{ExecutorMessage::Heartbeat{}}, {}};
    if (!std::holds_alternative<ExecutorMessage::Heartbeat>(f->message.value)) return std::move(*f);
  }
}

TEST(ExecutorRuntime, RunsJobsAndAnswersUnderTheirLeases) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool);
  send_job(a.side(), "j1", "abc", "lease-1");
  send_job(a.side(), "j2", "", std::nullopt);
  // Keyed by job id, since the two results may come in either order.
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> got;
  for (int i = 0; i < 2; ++i) {
    auto f = next_frame(a.side());
    const auto* ok = std::get_if<ExecutorMessage::Success>(&f.message.value);
    ASSERT_NE(ok, nullptr) << f.message.type_name();
    EXPECT_EQ(ok->task_name, "send_mail");
    EXPECT_EQ(ok->wall_time_ns, 7);
    got[ok->job_id] = {std::string(f.payload.begin(), f.payload.end()), ok->lease};
  }
  EXPECT_EQ(got["j1"].first, "cba");
  // The pool dropped the lease, so the executor has to find it again by job id. The job sent
  // without a lease must be answered without one.
  EXPECT_EQ(got["j1"].second, std::optional<std::string>("lease-1"));
  EXPECT_EQ(got["j2"].second, std::nullopt);
  // The slot is given back right after the frame went out.
  EXPECT_TRUE(eventually([&] { return a.shared().in_flight() == 0; })) << a.shared().in_flight();
  a.handle->shutdown();
  EXPECT_TRUE(pool->stopped);
}

// The pool is held so that nothing leaves the channel while it fills. Jobs j0 to j3 take the four
// places, and j4 is answered by the executor itself, without reaching the pool.
TEST(ExecutorRuntime, DeclinesWhatItCannotTakeWithARetryableFailure) {
  auto pool = std::make_shared<ScriptedPool>(/*hold=*/true);
  auto a = attach_with(pool, {"steps", "side_channel"}, 2);
  // Two slots: the job channel holds four, the fifth finds it full.
  for (int i = 0; i < 5; ++i) send_job(a.side(), "j" + std::to_string(i), "x", "L" + std::to_string(i));
  auto f = next_frame(a.side());
  const auto* failure = std::get_if<ExecutorMessage::Failure>(&f.message.value);
  ASSERT_NE(failure, nullptr) << f.message.type_name();
  EXPECT_EQ(failure->job_id, "j4");
  EXPECT_EQ(failure->error, "executor did not run 'send_mail': the executor pool is saturated");
  EXPECT_TRUE(failure->should_retry);
  EXPECT_EQ(failure->declined, std::optional<bool>(true));  // never started: not an attempt
  // The count the job came with, unchanged: declining does not use up a retry.
  EXPECT_EQ(failure->retry_count, 1);
  EXPECT_EQ(failure->lease, std::optional<std::string>("L4"));
  // Only the four queued jobs count; the declined j4 does not take a place.
  EXPECT_EQ(a.shared().in_flight(), 4u);

  // Draining: the session has ended at once, the scheduler hears of no free
  // slots, and a later job is declined without counting as in flight.
  a.handle->drain();
  // A zero wait only asks for the state. It is already true although four jobs are held and the
  // connection still carries frames in both directions, as the rest of the test shows.
  EXPECT_TRUE(a.handle->wait(0ms));
  bool saw_zero = false;
  while (!saw_zero) {
    // Read directly, because next_frame() would throw away the very heartbeats looked for here.
    auto hb = a.side().read();
    ASSERT_TRUE(hb);
    if (const auto* h = std::get_if<ExecutorMessage::Heartbeat>(&hb->message.value)) saw_zero = h->free_slots == 0;
  }
  send_job(a.side(), "late", "x", "L9");
  f = next_frame(a.side());
  // The pointer has to be fetched again: it pointed into the frame that the line above replaced.
  failure = std::get_if<ExecutorMessage::Failure>(&f.message.value);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->error, "executor did not run 'send_mail': the executor is draining");
  EXPECT_EQ(failure->lease, std::optional<std::string>("L9"));
  EXPECT_EQ(a.shared().in_flight(), 4u);
  // Lets the four held jobs be answered, so that the shutdown does not meet a pool that makes no
  // progress.
  pool->release();
  a.handle->shutdown();
}

TEST(ExecutorRuntime, ProgressAndLogLinesPrecedeTheResult) {
  auto pool = std::make_shared<ScriptedPool>(/*hold=*/true);
  auto a = attach_with(pool);
  send_job(a.side(), "j1", "abc", "L1");
  // Wait until the job is in, then report for it as the pool would.
  ASSERT_TRUE(eventually([&] { return a.shared().in_flight() != 0; }));
  // Three reports in a row must reach the scheduler as a single frame with the last value, 30: the
  // later ones replace a value not yet sent. The job has to be in flight first, as the frames
  // carry its lease, L1.
  a.shared().send_progress("j1", 10);
  a.shared().send_progress("j1", 20);
  a.shared().send_progress("j1", 30);
  // The extra JSON travels as the payload of the frame, not as a field of the message.
  a.shared().send_task_log("j1", "send_mail", "INFO", "sent", std::string("{\"to\":1}"));
  pool->release();
  std::vector<std::string> order;
  for (;;) {
    auto f = next_frame(a.side());
    // Each type is noted in the order of arrival up to the result, so a second progress frame or a
    // log line sent too late would show in the comparison below.
    order.emplace_back(f.message.type_name());
    if (const auto* p = std::get_if<ExecutorMessage::Progress>(&f.message.value)) {
      EXPECT_EQ(p->progress, 30);
      EXPECT_EQ(p->lease, std::optional<std::string>("L1"));
    }
    if (const auto* l = std::get_if<ExecutorMessage::TaskLog>(&f.message.value)) {
      EXPECT_EQ(l->message, "sent");
      EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "{\"to\":1}");
    }
    if (order.back() == "success") break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"progress", "task_log", "success"}));
}

TEST(ExecutorRuntime, WithoutASideChannelProgressAndLogsAreDropped) {
  auto pool = std::make_shared<ScriptedPool>(/*hold=*/true);
  // The scheduler offers "steps" but no "side_channel". The calls below are still made, and the
  // first frame other than a heartbeat must be the result.
  auto a = attach_with(pool, {"steps"});
  send_job(a.side(), "j1", "abc");
  ASSERT_TRUE(eventually([&] { return a.shared().in_flight() != 0; }));
  a.shared().send_progress("j1", 50);
  a.shared().send_task_log("j1", "send_mail", "INFO", "x", std::nullopt);
  pool->release();
  EXPECT_STREQ(next_frame(a.side()).message.type_name().data(), "success");
}

TEST(ExecutorRuntime, SchedulerShutdownAndCancelReachThePool) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool);
  // No job with this id was ever sent: the executor hands the cancel on to the pool without
  // needing to know the job.
  a.side().send(SchedulerMessage{SchedulerMessage::Cancel{"running-1"}});
  // A frame type this build does not know is stepped over.
  ASSERT_TRUE(a.side().raw("{\"type\":\"job_offer\",\"n\":1}\n"));
  // Sent last on the same stream. Frames are handled in order, so once the session has ended the
  // cancel has been handled as well, and the recorded set can be checked without polling.
  a.side().send(SchedulerMessage{SchedulerMessage::Shutdown{}});
  EXPECT_TRUE(a.handle->wait(20s));
  EXPECT_TRUE(pool->stopped);
  EXPECT_EQ(pool->cancelled(), (std::set<std::string>{"running-1"}));
}

TEST(ExecutorRuntime, ShutdownWithJobsStillRunningReturnsAndJoins) {
  auto pool = std::make_shared<ScriptedPool>(/*hold=*/true);
  // The 200ms budget is certain to run out, since the held pool never answers j1.
  auto a = attach_with(pool, {"steps", "side_channel"}, 2, 200ms);
  send_job(a.side(), "j1", "x");
  // Without this wait the shutdown could begin before the job was read, and there would be nothing
  // running to leave behind.
  ASSERT_TRUE(eventually([&] { return a.shared().in_flight() != 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  a.handle->shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the held job is left, not waited on
  a.handle->shutdown();  // a second call does nothing
  EXPECT_TRUE(a.handle->wait(0ms));
  // The connection is down: the scheduler reads the end of the stream.
  for (;;) {
    // Heartbeats and other frames sent before the close are read past. The error must be the end
    // of the stream; running into the 10s receive limit would give another kind and fail.
    auto f = a.side().read();
    if (!f) {
      EXPECT_EQ(f.error().kind(), protocol::FrameError::Kind::PeerClosed);
      break;
    }
  }
}

// ---- the step relay ------------------------------------------------------------

scheduler::StepCommit commit(std::int32_t seq = 0) {
  return scheduler::StepCommit{"j1", seq, "fetch", "run", std::nullopt, Bytes{'r'}};
}

TEST(ExecutorSteps, CommitsAreAcknowledgedOrRefusedRetryably) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool);

  // The scheduler acknowledges: the answer is its own.
  std::thread answer([&] {
    auto f = next_frame(a.side());
    const auto* c = std::get_if<ExecutorMessage::StepCommit>(&f.message.value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->step_key, "fetch");
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "r");
    // The job id and sequence number are copied from the commit; by them the executor finds the
    // waiting call.
    SchedulerMessage::StepAck ack{c->job_id, c->seq, true, false, std::nullopt, std::nullopt, std::nullopt};
    a.side().send(SchedulerMessage{ack});
  });
  auto ack = a.shared().commit_step(commit(), std::nullopt);
  answer.join();
  EXPECT_TRUE(ack.ok);
  EXPECT_EQ(ack.failure, std::nullopt);

  // Silence: refused after the caller's limit, in its own words.
  ack = a.shared().commit_step(commit(1), 250ms);
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.failure, StepAckFailure::Retryable);
  EXPECT_EQ(ack.error, std::optional<std::string>("the scheduler did not acknowledge step 'fetch' of job j1 within 250ms"));
  (void)next_frame(a.side());  // the unanswered commit
}

TEST(ExecutorSteps, AReplacedCommitDoesNotTakeTheNewerOnesAcknowledgement) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool);
  std::optional<SchedulerMessage::StepAck> first;
  // Both commits use j1 and sequence 3, which is what makes the second replace the first. The 30s
  // limit is long, so that an early return of the older call comes from the replacement and not
  // from its own time-out.
  std::thread older([&] { first = a.shared().commit_step(commit(3), 30s); });
  (void)next_frame(a.side());  // the first commit is on the wire and waiting
  std::optional<SchedulerMessage::StepAck> second;
  std::thread newer([&] { second = a.shared().commit_step(commit(3), 30s); });
  (void)next_frame(a.side());
  // Joined before any acknowledgement is sent, which shows that the older call returned without
  // one.
  older.join();  // replaced: it gives way at once
  ASSERT_TRUE(first);
  EXPECT_EQ(first->error,
            std::optional<std::string>("the connection to the scheduler ended before step 'fetch' of job j1 was acknowledged"));
  // The newer commit still waits, and gets the scheduler's answer.
  a.side().send(SchedulerMessage{SchedulerMessage::StepAck{"j1", 3, true, true, std::nullopt, std::nullopt, std::nullopt}});
  newer.join();
  // The result was written on the other thread and is read only after its join.
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->ok);
  EXPECT_TRUE(second->already);
}

TEST(ExecutorSteps, ClosingTheConnectionEndsEveryWaitingCommit) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool);
  std::optional<SchedulerMessage::StepAck> x, y;
  // With no limit from the caller and no answer from the scheduler, the loss of the connection is
  // what has to wake both calls. Sequences 1 and 2 keep them from replacing each other, and both
  // frames are read before the connection is cut, so both are waiting by then.
  std::thread tx([&] { x = a.shared().commit_step(commit(1), std::nullopt); });
  std::thread ty([&] { y = a.shared().commit_step(commit(2), std::nullopt); });
  (void)next_frame(a.side());
  (void)next_frame(a.side());
  ::shutdown(a.side().fd, SHUT_RDWR);
  tx.join();
  ty.join();
  const std::string ended_1 = "the connection to the scheduler ended before step 'fetch' of job j1 was acknowledged";
  EXPECT_EQ(x->error, std::optional<std::string>(ended_1));
  EXPECT_EQ(y->error, std::optional<std::string>(ended_1));
  EXPECT_TRUE(a.handle->wait(20s));  // the session ended with the connection
}

TEST(ExecutorSteps, NoStepStoreMeansRefusalWithoutAFrame) {
  auto pool = std::make_shared<ScriptedPool>();
  auto a = attach_with(pool, {"side_channel"});
  // Called on the test's own thread with nobody to answer: the refusal has to come from the
  // executor itself, based on the capabilities in the scheduler's acknowledgement.
  auto ack = a.shared().commit_step(commit(), std::nullopt);
  EXPECT_FALSE(ack.ok);
  EXPECT_EQ(ack.error, std::optional<std::string>("step 'fetch' of job j1 cannot be committed: the scheduler this "
                                                  "executor is attached to offers no step store"));
}

TEST(ExecutorSteps, SnapshotsAreReplayedOrTheirErrorIsGiven) {
  auto pool = std::make_shared<ScriptedPool>(/*hold=*/true);
  auto a = attach_with(pool);
  StoredStep step{0, "fetch", StepKind::Run, Bytes{'o', 'k'}, std::nullopt, 1000, "good"};
  auto snapshot = protocol::encode_step_snapshot(std::vector<StoredStep>{step});
  ASSERT_TRUE(snapshot);
  a.side().send(SchedulerMessage{SchedulerMessage::JobSteps{"good", snapshot->size()}}, protocol::as_bytes(*snapshot));
  // One byte short, but the frame below announces this shorter length. The frame is therefore
  // whole and the stream stays in step; only the snapshot inside is damaged, and the error comes
  // out when the job's steps are asked for.
  const std::string cut = snapshot->substr(0, snapshot->size() - 1);
  a.side().send(SchedulerMessage{SchedulerMessage::JobSteps{"bad", cut.size()}}, protocol::as_bytes(cut));
  send_job(a.side(), "sync", "x");  // frames are read in order: once it is in, so are the snapshots
  ASSERT_TRUE(eventually([&] { return a.shared().in_flight() != 0; }));

  // Asked for twice, as a replay must not use the snapshot up.
  for (int twice = 0; twice < 2; ++twice) {
    auto good = a.shared().step_replay("good");
    ASSERT_TRUE(good) << good.error().message();
    ASSERT_EQ(good->size(), 1u);
    EXPECT_EQ((*good)[0].step_key, "fetch");
    EXPECT_EQ((*good)[0].result, (std::optional<Bytes>(Bytes{'o', 'k'})));
  }
  auto bad = a.shared().step_replay("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().find("the step snapshot for job bad is truncated") != std::string::npos)
      << bad.error().message();
  // A job for which no snapshot came has no steps to replay: an empty list, not an error.
  auto none = a.shared().step_replay("other");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  pool->release();
}

}  // namespace
}  // namespace kestal::executor
