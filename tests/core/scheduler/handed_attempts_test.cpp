// Attempts handed to an executor that answers them itself: each is answered
// once, by the executor or by the watch at its deadline, and an answer that
// comes after the deadline was reported is dropped.
#include "kestal/scheduler/handed_attempts.hpp"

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

// The overruns a watch reported, waited for with a bound.
using Overruns = testing::Collected<HandedAttempts::Overrun>;

Job job(std::string id, std::int64_t timeout_ms) {
  Job j;
  j.id = std::move(id);
  j.task_name = "tasks.fetch";
  j.timeout_ms = timeout_ms;
  j.retry_count = 1;
  j.max_retries = 4;
  return j;
}

const MonoTime kLongAgo = std::chrono::steady_clock::now() - 1h;

TEST(HandedAttempts, AnAnswerInTimeIsReportedAndNothingElse) {
  Overruns overruns;
  HandedAttempts handed;
  handed.watch(overruns.sink());
  const auto in_time = handed.begin(job("in-time", 60000), std::chrono::steady_clock::now());
  // No timeout means no deadline, however long the attempt has run.
  handed.begin(job("unbounded", 0), kLongAgo);
  EXPECT_TRUE(handed.answer("in-time"));
  EXPECT_TRUE(handed.answer("in-time"));  // offered again after a full channel
  EXPECT_TRUE(handed.answer("unbounded"));
  EXPECT_TRUE(handed.answer("never-handed"));  // not ours to judge
  handed.end("in-time", in_time);
  EXPECT_EQ(handed.size(), 0u);
  handed.stop();
  EXPECT_TRUE(overruns.seen.empty());
}

TEST(HandedAttempts, AnOverrunIsReportedOnceAndItsLateAnswerDropped) {
  Overruns overruns;
  HandedAttempts handed;
  handed.watch(overruns.sink());
  handed.begin(job("late", 1000), std::chrono::steady_clock::now() - 2s);
  auto seen = overruns.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  const auto& o = seen[0];
  EXPECT_EQ(o.timeout_ms, 1000);
  EXPECT_EQ(o.failure.job_id, "late");
  EXPECT_EQ(o.failure.task_name, "tasks.fetch");
  EXPECT_EQ(o.failure.error, "job timed out after 1000ms");
  EXPECT_TRUE(o.failure.timed_out);
  EXPECT_TRUE(o.failure.should_retry);
  EXPECT_EQ(o.failure.retry_count, 1);
  EXPECT_EQ(o.failure.max_retries, 4);
  EXPECT_GE(o.failure.wall_time_ns, 2'000'000'000);
  EXPECT_FALSE(handed.answer("late"));
  // Its next answer is no longer told apart: it belongs to an attempt this
  // watch does not hold.
  EXPECT_TRUE(handed.answer("late"));
  handed.stop();
  EXPECT_EQ(overruns.seen.size(), 1u);
}

TEST(HandedAttempts, AnOverranAttemptIsForgottenWhenItsSlotComesBackOrItsJobIsHandedAgain) {
  Overruns overruns;
  HandedAttempts handed;
  handed.watch(overruns.sink());
  const auto first = handed.begin(job("a", 500), kLongAgo);
  handed.begin(job("b", 500), kLongAgo);
  ASSERT_EQ(overruns.wait_for(2).size(), 2u);

  // Cancelled without answering: its slot comes back, and the job's next
  // attempt answers for itself.
  handed.end("a", first);
  EXPECT_EQ(handed.size(), 1u);
  const auto again = handed.begin(job("a", 60000), std::chrono::steady_clock::now());
  // The first attempt's slot told twice, or late, leaves the new attempt be.
  handed.end("a", first);
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed.answer("a"));
  handed.end("a", again);

  // Handed again while the overran attempt still runs: the new attempt
  // replaces it.
  handed.begin(job("b", 60000), std::chrono::steady_clock::now());
  EXPECT_TRUE(handed.answer("b"));
  EXPECT_EQ(handed.size(), 0u);
  handed.stop();
  EXPECT_EQ(overruns.seen.size(), 2u);
}

TEST(HandedAttempts, AttemptsBegunBeforeTheWatchStartsAreWatchedAndNoneAfterItStops) {
  Overruns overruns;
  HandedAttempts handed;
  handed.begin(job("early", 10), kLongAgo);
  handed.watch(overruns.sink());
  ASSERT_EQ(overruns.wait_for(1).size(), 1u);
  handed.stop();
  handed.begin(job("after-stop", 10), kLongAgo);
  handed.watch(overruns.sink());  // a stopped watch stays stopped
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(overruns.seen.size(), 1u);
  EXPECT_TRUE(handed.answer("after-stop"));
}

TEST(HandedAttempts, AnAttemptAnsweredAtItsDeadlineIsAnsweredByExactlyOneSide) {
  Overruns overruns;
  HandedAttempts handed;
  handed.watch(overruns.sink());
  constexpr int kExecutors = 4;
  constexpr int kAttempts = 300;
  std::mutex kept_mu;
  std::set<std::string> kept;
  std::vector<std::thread> executors;
  for (int e = 0; e < kExecutors; ++e) {
    executors.emplace_back([&, e] {
      std::mt19937 rng(static_cast<unsigned>(e));
      for (int a = 0; a < kAttempts; ++a) {
        const std::string id = std::to_string(e) + "-" + std::to_string(a);
        const auto ticket = handed.begin(job(id, 1), std::chrono::steady_clock::now());
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        if (handed.answer(id)) {
          std::lock_guard lock(kept_mu);
          kept.insert(id);
        }
        handed.end(id, ticket);
      }
    });
  }
  for (auto& t : executors) t.join();
  handed.stop();

  std::set<std::string> answered;
  for (const auto& o : overruns.seen) {
    EXPECT_TRUE(answered.insert(o.failure.job_id).second) << "timed out twice: " << o.failure.job_id;
    EXPECT_EQ(kept.count(o.failure.job_id), 0u) << "kept and timed out: " << o.failure.job_id;
  }
  EXPECT_EQ(kept.size() + answered.size(), static_cast<std::size_t>(kExecutors * kAttempts));
  EXPECT_EQ(handed.size(), 0u);
}

}  // namespace
}  // namespace kestal::scheduler
