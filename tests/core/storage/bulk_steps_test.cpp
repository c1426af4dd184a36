// The bulk cancellations and cascades of the SQL stores in bounded steps: what
// a call that stops part way says and leaves, and bulk cancellations racing
// one another and a worker's claims.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"

namespace kestal {
namespace {

namespace sc = storage::sql_common;

// Sets the step hooks for one test and puts the defaults back after it.
class StepHooksFor {
 public:
  explicit StepHooksFor(sc::BulkStepHooks hooks) { sc::set_bulk_step_hooks(std::move(hooks)); }
  ~StepHooksFor() { sc::set_bulk_step_hooks({}); }
  StepHooksFor(const StepHooksFor&) = delete;
  StepHooksFor& operator=(const StepHooksFor&) = delete;
};

class BulkStepsTest : public testing::AttemptTest {
 protected:
  std::vector<Job> enqueue(std::size_t n, const std::string& queue, const std::string& task,
                           std::optional<std::int64_t> expires_at = std::nullopt) {
    std::vector<NewJob> batch(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch[i].queue = queue;
      batch[i].task_name = task;
      batch[i].expires_at = expires_at;
      batch[i].priority = static_cast<std::int32_t>(i);
    }
    auto jobs = storage().enqueue_batch(batch);
    EXPECT_TRUE(jobs) << jobs.error().message();
    return jobs ? *jobs : std::vector<Job>{};
  }
};

// Each bulk cancellation, by the name its errors use.
struct BulkCall {
  std::string name;
  std::string text;  // the error each job it cancels ends with
  std::function<Result<std::uint64_t>(Storage&)> run;
};

std::vector<BulkCall> bulk_calls() {
  return {
      {"purge_queue", "purged", [](Storage& s) { return s.purge_queue("q"); }},
      {"revoke_task", "revoked", [](Storage& s) { return s.revoke_task("t"); }},
      {"expire_pending_jobs", "expired", [](Storage& s) { return s.expire_pending_jobs(1000); }},
  };
}

TEST_P(BulkStepsTest, APartWayFailureSaysHowManyWereCancelledAndACallAgainCancelsTheRest) {
  for (const auto& call : bulk_calls()) {
    for (const int failing_step : {1, 3}) {
      SCOPED_TRACE(call.name + " failing at step " + std::to_string(failing_step));
      const auto jobs = enqueue(7, "q", "t", 500);
      int steps = 0;
      {
        StepHooksFor hooks({.step_jobs = 2, .before_step = [&](std::string_view what) -> Result<void> {
                              if (what == "batch" && ++steps == failing_step)
                                return std::unexpected(CoreError::storage("server closed the connection"));
                              return {};
                            }});
        auto n = call.run(storage());
        ASSERT_FALSE(n);
        const std::uint64_t before = 2 * static_cast<std::uint64_t>(failing_step - 1);
        if (before == 0) {
          EXPECT_EQ(n.error().message(), "storage error: server closed the connection");
        } else {
          EXPECT_EQ(n.error().message(), "storage error: server closed the connection; " + call.name +
                                             " had cancelled " + std::to_string(before) +
                                             " jobs before that; calling it again cancels the rest");
        }
        EXPECT_EQ(n.error().kind(), CoreError::Kind::Storage);
        std::uint64_t cancelled = 0;
        for (const auto& j : jobs) cancelled += find(j.id)->status == JobStatus::Cancelled ? 1 : 0;
        EXPECT_EQ(cancelled, before);
        steps = 1000;  // no further failure
        auto rest = call.run(storage());
        ASSERT_OK(rest);
        EXPECT_EQ(*rest, 7 - before);
      }
      for (const auto& j : jobs) {
        auto now = find(j.id);
        ASSERT_TRUE(now);
        EXPECT_EQ(now->status, JobStatus::Cancelled);
        EXPECT_EQ(now->error, call.text);
      }
    }
  }
}

// A purge and a revocation over the same Pending jobs, while eight threads
// claim them: the purge reads the queue's jobs best first, the revocation the
// task's in the order they were stored (the reverse: each job is better than
// the one before), so that their batches meet the same rows in opposite
// orders. No call fails, and every job ends once: claimed, purged or revoked.
TEST_P(BulkStepsTest, PurgesAndRevocationsRacingAWorkerNeverFail) {
  constexpr std::size_t kJobs = 700;
  constexpr int kRounds = 6;
  constexpr int kClaimers = 8;
  // Other jobs, and the planner's statistics taken before the round's jobs
  // come, make each read walk its own index (the queue's best first, the
  // task's in the order stored) rather than the whole table.
  enqueue(20000, "other", "other");
  if (is_postgres()) exec("ANALYZE jobs");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string queue = "q" + std::to_string(round);
    const std::string task = "t" + std::to_string(round);
    enqueue(kJobs, queue, task);
    std::latch start(kClaimers + 2);
    std::atomic<int> bulk_done{0};
    std::atomic<std::uint64_t> claimed{0};
    Result<std::uint64_t> purged = 0u, revoked = 0u;
    std::vector<std::string> claim_errors(kClaimers);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      start.arrive_and_wait();
      purged = storage().purge_queue(queue);
      ++bulk_done;
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      revoked = storage().revoke_task(task);
      ++bulk_done;
    });
    for (int w = 0; w < kClaimers; ++w) {
      threads.emplace_back([&, w] {
        const std::vector<std::string> queues{queue};
        start.arrive_and_wait();
        // Bounded: each pass claims at least one job or finds none.
        for (std::size_t pass = 0; pass < kJobs && bulk_done.load() < 2; ++pass) {
          auto got = storage().claim_batch(queues, now_ms(), std::nullopt, 4, {});
          if (!got) {
            claim_errors[w] = got.error().message();
            return;
          }
          claimed += got->size();
          if (got->empty()) std::this_thread::yield();
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(purged) << purged.error().message();
    ASSERT_TRUE(revoked) << revoked.error().message();
    for (const auto& e : claim_errors) EXPECT_EQ(e, "");
    EXPECT_EQ(*purged + *revoked + claimed.load(), kJobs);
  }
}

KESTAL_SQL_BACKENDS(BulkStepsTest);

}  // namespace
}  // namespace kestal
