// The runner watch: attempts past their deadline are answered once, by the
// watch or by their runner, and abandoned runners are replaced within the
// bound.
#include "kestal/scheduler/runner_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "collected.hpp"

namespace kestal::scheduler {
namespace {

using namespace std::chrono_literals;
using End = RunnerWatch::End;
using Counts = RunnerWatch::Counts;

// The overruns a watch reported, waited for with a bound.
using Overruns = testing::Collected<RunnerWatch::Overrun>;

// The retry numbers are distinct and not zero, so a failure built from this job shows whether they
// were carried over.
Job job(std::string id, std::int64_t timeout_ms) {
  Job j;
  j.id = std::move(id);
  j.task_name = "tasks.hang";
  j.timeout_ms = timeout_ms;
  j.retry_count = 2;
  j.max_retries = 5;
  return j;
}

// Attempts are given their start time, so a start in the past puts an attempt beyond its deadline
// at once, without sleeping.
const MonoTime kLongAgo = std::chrono::steady_clock::now() - 1h;

TEST(RunnerWatch, AttemptsThatEndInTimeOrHaveNoTimeoutAreKept) {
  // Declared before the watch, so it is destroyed after it and the sink has its target for as long
  // as the watch lives.
  Overruns overruns;
  RunnerWatch watch(4, overruns.sink());
  const auto id = watch.enrol(1);
  const Job in_time = job("in-time", 60000);
  watch.begin(id, in_time, std::chrono::steady_clock::now());
  EXPECT_EQ(watch.end(id), End::Kept);
  // No timeout means no deadline, however long the attempt has run.
  const Job unbounded = job("unbounded", 0);
  watch.begin(id, unbounded, kLongAgo);
  EXPECT_EQ(watch.end(id), End::Kept);
  watch.stop();
  EXPECT_EQ(overruns.size(), 0u);
  EXPECT_EQ(watch.counts(), (Counts{0, 0}));
}

TEST(RunnerWatch, AnOverrunIsAnsweredAsATimeoutAndItsLateResultDropped) {
  Overruns overruns;
  RunnerWatch watch(4, overruns.sink());
  const auto id = watch.enrol(77);
  const Job j = job("j1", 1000);
  // With a timeout of 1000 ms and a start 2 s ago, the deadline passed a second before the attempt
  // was enrolled.
  watch.begin(id, j, std::chrono::steady_clock::now() - 2s);

  auto seen = overruns.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto& o = seen[0];
  EXPECT_EQ(o.runner, id);
  EXPECT_EQ(o.tag, 77u);
  EXPECT_EQ(o.timeout_ms, 1000);
  EXPECT_TRUE(o.replace);
  EXPECT_EQ(o.failure.job_id, "j1");
  EXPECT_EQ(o.failure.task_name, "tasks.hang");
  EXPECT_EQ(o.failure.error, "job timed out after 1000ms");
  EXPECT_TRUE(o.failure.timed_out);
  EXPECT_TRUE(o.failure.should_retry);
  EXPECT_EQ(o.failure.retry_count, 2);
  EXPECT_EQ(o.failure.max_retries, 5);
  // The wall time runs from the attempt's start, not from its deadline, hence at least the full 2
  // s.
  EXPECT_GE(o.failure.wall_time_ns, 2'000'000'000);
  EXPECT_TRUE(watch.stuck(id));
  // The counts are the stuck runners, then the places left empty. This one was granted a
  // replacement, so no place is empty.
  EXPECT_EQ(watch.counts(), (Counts{1, 0}));

  // The runner comes back: its place was filled, so it leaves.
  EXPECT_EQ(watch.end(id), End::Leave);
  EXPECT_FALSE(watch.stuck(id));
  EXPECT_EQ(watch.counts(), (Counts{0, 0}));
  watch.stop();
  // The late end adds no second report for the same attempt.
  EXPECT_EQ(overruns.size(), 1u);
}

TEST(RunnerWatch, PastTheBoundPlacesStayEmptyUntilAStuckRunnerComesBack) {
  Overruns overruns;
  // With a bound of 1, only one stuck runner at a time can have a replacement.
  RunnerWatch watch(1, overruns.sink());
  std::vector<RunnerWatch::RunnerId> ids;
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(job("hung-" + std::to_string(i), 500));
  for (int i = 0; i < 3; ++i) {
    ids.push_back(watch.enrol(static_cast<std::uint64_t>(i)));
    watch.begin(ids.back(), jobs[static_cast<std::size_t>(i)], kLongAgo);
  }
  auto seen = overruns.wait_for(3);
  ASSERT_EQ(seen.size(), 3u);
  int replaced = 0;
  for (const auto& o : seen) replaced += o.replace ? 1 : 0;
  EXPECT_EQ(replaced, 1);  // one fresh runner; two places left empty
  EXPECT_EQ(watch.counts(), (Counts{3, 2}));

  // Whichever runner comes back first fills an empty place, until none is left.
  struct Step {
    std::size_t runner;
    End end;
    Counts after;
  };
  // Places are not tied to the runner that lost them. Three are stuck with two places empty:
  // runners 2 and 0 take those, whether or not they were the one replaced, and runner 1 finds its
  // place held by the fresh runner and leaves.
  for (const Step& s : {Step{2, End::Resume, {2, 1}}, Step{0, End::Resume, {1, 0}}, Step{1, End::Leave, {0, 0}}}) {
    SCOPED_TRACE(s.runner);
    EXPECT_EQ(watch.end(ids[s.runner]), s.end);
    EXPECT_EQ(watch.counts(), s.after);
  }

  // A replacement that could not be started leaves its place empty, and the
  // stuck runner takes it back.
  const Job again = job("again", 500);
  // Runner 2 resumed, so its id is still enrolled. No runner is stuck now, and the bound allows a
  // replacement again.
  watch.begin(ids[2], again, kLongAgo);
  seen = overruns.wait_for(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].replace);
  // The watch counted the place as filled when it asked for the replacement; this call turns the
  // counts from {1, 0} into {1, 1}.
  watch.replacement_failed();
  EXPECT_EQ(watch.counts(), (Counts{1, 1}));
  EXPECT_EQ(watch.end(ids[2]), End::Resume);
  EXPECT_EQ(watch.counts(), (Counts{0, 0}));
}

TEST(RunnerWatch, AnAttemptEndingAtItsDeadlineIsAnsweredByExactlyOneSide) {
  Overruns overruns;
  // The bound is far above the 1200 attempts, so each overrun is granted a replacement and a late
  // runner is told to leave, not to resume.
  RunnerWatch watch(1'000'000, overruns.sink());
  constexpr int kRunners = 4;
  constexpr int kAttempts = 300;
  std::mutex kept_mu;
  std::set<std::string> kept;
  std::vector<std::thread> runners;
  for (int r = 0; r < kRunners; ++r) {
    runners.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r));
      auto id = watch.enrol(static_cast<std::uint64_t>(r));
      for (int a = 0; a < kAttempts; ++a) {
        const Job j = job(std::to_string(r) + "-" + std::to_string(a), 1);
        watch.begin(id, j, std::chrono::steady_clock::now());
        // Sleeps of 0 to 1999 microseconds fall on both sides of the 1 ms timeout, so the runner's
        // end and the watch's deadline race closely.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        const End e = watch.end(id);
        if (e == End::Kept) {
          std::lock_guard lock(kept_mu);
          kept.insert(j.id);
        } else if (e == End::Leave) {
          id = watch.enrol(static_cast<std::uint64_t>(r));  // as its replacement would
        }
      }
      watch.withdraw(id);
    });
  }
  for (auto& t : runners) t.join();
  // The runners are joined and the watch stopped before the reports are read directly below.
  watch.stop();

  std::set<std::string> answered;
  for (const auto& o : overruns.seen) {
    EXPECT_TRUE(answered.insert(o.failure.job_id).second) << "answered twice: " << o.failure.job_id;
    EXPECT_EQ(kept.count(o.failure.job_id), 0u) << "kept and timed out: " << o.failure.job_id;
  }
  // No job is in both sets, so sizes adding up to 4 * 300 = 1200 mean that no attempt went
  // unanswered.
  EXPECT_EQ(kept.size() + answered.size(), static_cast<std::size_t>(kRunners * kAttempts));
  EXPECT_EQ(watch.counts(), (Counts{0, 0}));
}

}  // namespace
}  // namespace kestal::scheduler
