// The pool end to end against small fake children (Python scripts that speak
// the frame protocol), with short limits.
#include "kestal/prefork/prefork_pool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <thread>

#include "log_capture.hpp"

namespace kestal::prefork {
namespace {

using namespace std::chrono_literals;
namespace result = scheduler::result;

// Behaviours, chosen by the app path (the child's third argument):
//   reverse  - waits for two jobs, answers the second first, and sends a
//              frame of an unknown type (with a payload) before each answer;
//   silent   - never says hello;
//   quit     - exits before saying hello;
//   old      - says hello in a protocol version this build does not speak;
//   crash    - exits on its first job when the marker file does not exist yet
//              (creating it), so its replacement answers normally;
//   hang     - never answers a job;
//   orphan   - at shutdown leaves a grandchild holding its standard output
//              (its pid in the marker file);
//   deaf     - after its hello reads nothing more (its pid in the marker file).
constexpr const char* kFakeChild = R"PY(#!/usr/bin/env python3
import json, os, sys, time
mode = sys.argv[3]
inp, out = sys.stdin.buffer, sys.stdout.buffer
def send(h, p=b""):
    out.write(json.dumps(h).encode() + b"\n" + p); out.flush()
def read():
    line = inp.readline()
    if not line: sys.exit(0)
    h = json.loads(line); n = h.get("payload_len") or 0
    return h, inp.read(n)
if mode == "silent":
    time.sleep(60); sys.exit(0)
if mode == "quit":
    sys.exit(0)
send({"type": "hello", "executor_id": "fake", "sdk": "python", "version": "0", "tasks": [], "slots": 1,
      "protocol_version": 99 if mode == "old" else 1, "capabilities": ["lease"]})
read()
if mode == "deaf":
    open(os.environ["FAKE_MARKER"], "w").write(str(os.getpid()))
    time.sleep(60); sys.exit(0)
def answer(h, p):
    send({"type": "mystery", "payload_len": 5}, b"12345")
    send({"type": "success", "job_id": h["id"], "result_len": len(p), "task_name": h["task_name"],
          "wall_time_ns": 1, "lease": h.get("lease")}, p)
held = []
while True:
    h, p = read()
    if h["type"] == "shutdown":
        if mode == "orphan":
            # A grandchild keeps the child's standard output open.
            pid = os.fork()
            if pid == 0:
                time.sleep(60); os._exit(0)
            open(os.environ["FAKE_MARKER"], "w").write(str(pid))
        break
    if h["type"] != "job": continue
    if mode == "crash":
        marker = os.environ["FAKE_MARKER"]
        if not os.path.exists(marker):
            open(marker, "w").close(); os._exit(1)
    if mode == "hang":
        continue
    if mode == "reverse":
        held.append((h, p))
        if len(held) == 2:
            answer(*held[1]); answer(*held[0]); held = []
        continue
    answer(h, p)
)PY";

class PreforkPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    dir_ = std::filesystem::temp_directory_path() /
           ("kestal-prefork-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    script_ = (dir_ / "fake_child.py").string();
    std::ofstream(script_) << kFakeChild;
    ::chmod(script_.c_str(), 0755);
    setenv("FAKE_MARKER", (dir_ / "crashed").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A child's start is a Python interpreter's start, which a busy machine
  // may take seconds over: the time-out for its hello is long unless the
  // case is about that time-out.
  static constexpr std::chrono::milliseconds kPatientHandshake = 60s;

  std::shared_ptr<PreforkPool> pool(std::size_t children, const std::string& mode,
                                    std::chrono::milliseconds handshake = kPatientHandshake) {
    PreforkOptions o;
    o.children = children;
    o.app_path = mode;
    o.python = script_;
    o.handshake_timeout = handshake;
    o.exit_wait = 2s;
    return PreforkPool::create(std::move(o));
  }

  static Job job(std::string id, std::string payload = "p") {
    Job j;
    j.id = std::move(id);
    j.task_name = "t";
    j.queue = "default";
    j.payload = Bytes(payload.begin(), payload.end());
    j.timeout_ms = 0;
    return j;
  }

  // Collects `n` results within a bound.
  static std::vector<scheduler::JobResult> collect(scheduler::ResultChannel& results, std::size_t n) {
    std::vector<scheduler::JobResult> out;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (out.size() < n && std::chrono::steady_clock::now() < until)
      if (auto r = results.recv_for(100ms)) out.push_back(std::move(*r));
    return out;
  }

  std::filesystem::path dir_;
  std::string script_;
};

TEST_F(PreforkPoolTest, AnswersAreMatchedToTheirJobsAndUnknownFramesAreSkipped) {
  auto p = pool(1, "reverse");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  std::thread t([&] { p->run(jobs, results, {}); });
  ASSERT_EQ(jobs.try_send(job("a", "first")), SendStatus::Sent);
  ASSERT_EQ(jobs.try_send(job("b", "second")), SendStatus::Sent);
  auto got = collect(*results, 2);
  jobs.close();
  t.join();
  ASSERT_EQ(got.size(), 2u);
  // Both answers arrive, each with its own job's value, in the child's order.
  const auto& first = std::get<result::Success>(got[0]);
  const auto& second = std::get<result::Success>(got[1]);
  EXPECT_EQ(first.job_id, "b");
  EXPECT_EQ(std::string(first.result->begin(), first.result->end()), "second");
  EXPECT_EQ(second.job_id, "a");
  EXPECT_EQ(std::string(second.result->begin(), second.result->end()), "first");
  EXPECT_FALSE(results->try_recv());
}

TEST_F(PreforkPoolTest, AChildThatNeverSaysHelloIsKilledAndQueuedJobsAreReported) {
  auto p = pool(1, "silent", 1500ms);
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  ASSERT_EQ(jobs.try_send(job("a")), SendStatus::Sent);
  const auto start = std::chrono::steady_clock::now();
  p->run(jobs, results, {});  // returns: no child could start
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(jobs.is_closed());
  auto r = results->try_recv();
  ASSERT_TRUE(r);
  const auto& f = std::get<result::Failure>(*r);
  EXPECT_EQ(f.job_id, "a");
  EXPECT_TRUE(f.should_retry);
}

// Every way a child can fail to start is logged with its own reason, and a
// pool none of whose children started gives up.
TEST_F(PreforkPoolTest, EachChildThatFailsToStartIsLoggedWithItsReason) {
  struct Case {
    const char* name;
    std::string program;
    std::string mode;
    // Short only where the time-out is what fails the child: elsewhere the
    // child must get as far as it can however slowly it starts.
    std::chrono::milliseconds handshake;
    std::string logged;
  };
  const std::string prefix = "error [kestal] failed to spawn prefork child 0: ";
  const Case cases[] = {
      {"no such program", (dir_ / "missing").string(), "quit", kPatientHandshake,
       prefix + "failed to spawn child: No such file or directory"},
      {"exits before hello", script_, "quit", kPatientHandshake, prefix + "child handshake failed: "},
      {"never says hello", script_, "silent", 300ms, prefix + "child did not say hello within 300ms"},
      {"another protocol", script_, "old", kPatientHandshake,
       prefix + "child speaks worker protocol 99, we speak 1 (child is python 0; check KESTAL_PYTHON points at the "
                "same install)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    PreforkOptions o;
    o.children = 1;
    o.app_path = c.mode;
    o.python = c.program;
    o.handshake_timeout = c.handshake;
    o.exit_wait = 2s;
    auto p = PreforkPool::create(std::move(o));
    scheduler::WorkerChannel jobs(8);
    auto results = std::make_shared<scheduler::ResultChannel>(8);
    p->run(jobs, results, {});  // returns: no child could start
    EXPECT_TRUE(logs.contains(c.logged));
    EXPECT_EQ(p->gave_up(), "no prefork child could be started (each child's error is in the log)");
  }
}

TEST_F(PreforkPoolTest, AJobLostWithItsChildIsReportedAndTheChildReplaced) {
  auto p = pool(1, "crash");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  std::thread t([&] { p->run(jobs, results, {}); });
  ASSERT_EQ(jobs.try_send(job("a")), SendStatus::Sent);
  auto lost = collect(*results, 1);
  ASSERT_EQ(lost.size(), 1u);
  const auto& f = std::get<result::Failure>(lost[0]);
  EXPECT_EQ(f.job_id, "a");
  EXPECT_TRUE(f.should_retry);
  EXPECT_FALSE(f.timed_out);
  // The replacement runs the next job.
  ASSERT_EQ(jobs.try_send(job("b")), SendStatus::Sent);
  auto ok = collect(*results, 1);
  jobs.close();
  t.join();
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(std::get<result::Success>(ok[0]).job_id, "b");
  EXPECT_GE(p->restarts(), 1u);
}

TEST_F(PreforkPoolTest, CancelOfAJobNoChildRunsIsIgnoredAndStopReportsLaterJobs) {
  auto p = pool(1, "reverse");
  p->cancel("nobody");  // not running: nothing happens
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  p->stop();
  ASSERT_EQ(jobs.try_send(job("late")), SendStatus::Sent);
  p->run(jobs, results, {});
  auto r = results->try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<result::Failure>(*r).job_id, "late");
  EXPECT_TRUE(std::get<result::Failure>(*r).should_retry);
}

TEST_F(PreforkPoolTest, TheWatchdogKillsAChildPastItsJobsDeadline) {
  auto p = pool(1, "hang");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  std::thread t([&] { p->run(jobs, results, {}); });
  Job j = job("slow");
  j.timeout_ms = 300;
  j.retry_count = 2;
  j.max_retries = 5;
  ASSERT_EQ(jobs.try_send(std::move(j)), SendStatus::Sent);
  auto got = collect(*results, 1);
  // A job without a deadline is left alone, also during the shutdown wait.
  ASSERT_EQ(jobs.try_send(job("patient")), SendStatus::Sent);
  std::this_thread::sleep_for(600ms);
  jobs.close();
  t.join();
  ASSERT_EQ(got.size(), 1u);
  const auto& f = std::get<result::Failure>(got[0]);
  EXPECT_EQ(f.job_id, "slow");
  EXPECT_EQ(f.error, "job timed out after 300ms");
  EXPECT_TRUE(f.should_retry);
  EXPECT_TRUE(f.timed_out);
  EXPECT_EQ(f.retry_count, 2);
  EXPECT_EQ(f.max_retries, 5);
  // The patient job was never timed out; its child left at shutdown without
  // answering, and the job was reported as lost, for a retry.
  auto rest = results->try_recv();
  ASSERT_TRUE(rest);
  const auto& lost = std::get<result::Failure>(*rest);
  EXPECT_EQ(lost.job_id, "patient");
  EXPECT_FALSE(lost.timed_out);
  EXPECT_TRUE(lost.should_retry);
  EXPECT_GE(p->restarts(), 1u);
}

TEST_F(PreforkPoolTest, ChildrenKilledOverAndOverForHungJobsKeepServingEveryJob) {
  // As under a worker, a job is handed over only when an answer frees a
  // place. Every job hangs, so every child is killed at each job's deadline;
  // each job must still run in a child of its own and be timed out, never
  // queued behind a hung one and lost with it.
  auto p = pool(2, "hang");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  std::thread t([&] { p->run(jobs, results, {}); });
  constexpr int kJobs = 8;
  int sent = 0;
  auto send = [&] {
    Job j = job("hung-" + std::to_string(sent++));
    j.timeout_ms = 300;
    ASSERT_EQ(jobs.try_send(std::move(j)), SendStatus::Sent);
  };
  send();
  send();
  std::vector<scheduler::JobResult> got;
  while (got.size() < static_cast<std::size_t>(kJobs)) {
    auto more = collect(*results, 1);
    if (more.empty()) break;
    got.push_back(std::move(more[0]));
    if (sent < kJobs) send();
  }
  jobs.close();
  t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kJobs));
  for (const auto& r : got) {
    const auto& f = std::get<result::Failure>(r);
    SCOPED_TRACE(f.job_id);
    EXPECT_TRUE(f.timed_out) << f.error;
  }
}

TEST_F(PreforkPoolTest, ShutdownDoesNotWaitOnAPipeAnotherProcessHoldsOpen) {
  auto p = pool(1, "orphan");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  ASSERT_EQ(jobs.try_send(job("a")), SendStatus::Sent);
  auto run = std::async(std::launch::async, [&] { p->run(jobs, results, {}); });
  ASSERT_EQ(collect(*results, 1).size(), 1u);
  jobs.close();
  const bool ended = run.wait_for(20s) == std::future_status::ready;
  std::ifstream marker(dir_ / "crashed");
  pid_t grandchild = 0;
  if (marker >> grandchild && grandchild > 0) ::kill(grandchild, SIGKILL);
  ASSERT_TRUE(ended) << "run() kept waiting on the grandchild's pipe";
  EXPECT_GT(grandchild, 0);
}

TEST_F(PreforkPoolTest, AStopEndsTheWaitForAChildSlowToSayHello) {
  // A child that starts slowly (here: never says hello, within a minute's
  // limit) holds a pool that stops meanwhile only for a moment, and a stop is
  // no failure to start: the queued job is handed back to the owner.
  auto p = pool(1, "silent");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  ASSERT_EQ(jobs.try_send(job("queued")), SendStatus::Sent);
  std::vector<std::string> given_back;
  scheduler::RunHooks hooks;
  hooks.unstarted = [&](const Job& j) { given_back.push_back(j.id); };
  auto run = std::async(std::launch::async, [&] { p->run(jobs, results, hooks); });
  std::this_thread::sleep_for(300ms);  // the child is starting, or already waited for
  p->stop();
  const bool ended = run.wait_for(20s) == std::future_status::ready;
  ASSERT_TRUE(ended) << "run() kept waiting for the hello of a child after the pool stopped";
  run.get();
  EXPECT_EQ(given_back, std::vector<std::string>{"queued"});
  EXPECT_FALSE(p->gave_up());
}

TEST_F(PreforkPoolTest, AStopEndsAWriteToAChildThatTakesNoMoreOfItsInput) {
  // A job larger than a pipe holds, for a child that reads nothing more: the
  // write waits for room that never comes, until the pool stops. The job is
  // then reported for a retry, and the child killed at the end.
  auto p = pool(1, "deaf");
  scheduler::WorkerChannel jobs(8);
  auto results = std::make_shared<scheduler::ResultChannel>(8);
  ASSERT_EQ(jobs.try_send(job("big", std::string(1 << 20, 'x'))), SendStatus::Sent);
  auto run = std::async(std::launch::async, [&] { p->run(jobs, results, {}); });
  pid_t child = 0;
  int queued = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (child == 0) std::ifstream(dir_ / "crashed") >> child;
    // The child's input, looked at through its own descriptor: full once the
    // job's write waits.
    const int fd = child > 0 ? ::open(("/proc/" + std::to_string(child) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK) : -1;
    if (fd >= 0) {
      ::ioctl(fd, FIONREAD, &queued);
      ::close(fd);
    }
    if (queued >= 4096) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(queued, 4096) << "the job was not being written to the child";
  p->stop();
  const bool ended = run.wait_for(20s) == std::future_status::ready;
  if (!ended) ::kill(child, SIGKILL);  // so that the write fails and run() returns
  ASSERT_TRUE(ended) << "run() kept waiting to write to a child that does not read";
  auto got = collect(*results, 1);
  ASSERT_EQ(got.size(), 1u);
  const auto& f = std::get<result::Failure>(got[0]);
  EXPECT_EQ(f.job_id, "big");
  EXPECT_TRUE(f.should_retry);
}

}  // namespace
}  // namespace kestal::prefork
