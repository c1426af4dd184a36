// The result writer gathering results while jobs flow: the results that come
// one by one while the loop's claims find jobs are held and written in one
// write, which each way of ending the gathering starts at once.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestal/db/wait_limit.hpp"
#include "kestal/scheduler/result_writer.hpp"
#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

using namespace std::chrono_literals;
using scheduler::Gathering;
using scheduler::ResultChannel;
using scheduler::ResultWriter;

// Bounded waits: a condition that never comes fails the case instead of
// hanging it.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class ResultWriterTest : public SchedulerTest {
 protected:
  // A long wait: no case here ends its gathering by the clock unless it asks to.
  static constexpr Gathering kHold{64, std::chrono::seconds(60)};

  struct Run {
    std::shared_ptr<Scheduler> scheduler;
    std::shared_ptr<ResultChannel> results = std::make_shared<ResultChannel>(64);
    WorkerChannel jobs{64};
    std::vector<Job> claimed;
    std::unique_ptr<ResultWriter> writer;
  };

  // `n` jobs claimed by a scheduler's poll passes (so its claims find jobs),
  // and a writer over its results, told when the claims stop finding jobs.
  std::unique_ptr<Run> start(std::size_t n, Gathering gathering, std::size_t max_in_flight = 64) {
    auto run = std::make_unique<Run>();
    SchedulerConfig cfg;
    cfg.batch_size = 1;
    cfg.max_in_flight = max_in_flight;
    run->scheduler = make_scheduler(cfg);
    run->scheduler->set_on_dry([results = run->results] { results->wake_receivers(); });
    for (std::size_t i = 0; i < n; ++i) enqueue();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_TRUE(run->scheduler->poll_once(run->jobs));
      auto job = run->jobs.try_recv();
      EXPECT_TRUE(job);
      if (job) run->claimed.push_back(std::move(*job));
    }
    EXPECT_TRUE(run->scheduler->claims_finding());
    run->writer = ResultWriter::start(run->scheduler, run->results, std::make_shared<db::WaitLimit>(), gathering);
    return run;
  }

  // Sends the results of the first `n` jobs claimed, one at a time, each
  // once the writer has taken the one before.
  static void answer(Run& run, std::size_t n) {
    for (std::size_t i = 0; i < n && i < run.claimed.size(); ++i) {
      const auto& job = run.claimed[i];
      ASSERT_EQ(run.results->try_send(JobResult(scheduler::result::Success{job.id, job.task_name, Bytes{1}, 1000,
                                                                            job.retry_count})),
                SendStatus::Sent);
      ASSERT_TRUE(eventually([&] { return run.results->size() == 0; })) << "result " << i << " never taken";
    }
  }

  // Takes the writer's outcomes until `n` have come (bounded), counting the
  // takes that found any.
  static ResultWriter::Outcomes outcomes(Run& run, std::size_t n) {
    ResultWriter::Outcomes all;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (all.size() < n && std::chrono::steady_clock::now() < until) {
      auto got = run.writer->take(100ms);
      all.insert(all.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    }
    return all;
  }

  void expect_completed(const Run& run, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(status(run.claimed[i].id), JobStatus::Complete) << i;
  }
};

// Each way the gathering ends with results in hand: all of them are written,
// in one write.
TEST_P(ResultWriterTest, ResultsGatheredWhileJobsFlowAreWrittenTogetherWhenTheGatheringEnds) {
  struct Case {
    const char* name;
    std::function<void(Run&)> end;
  };
  const std::vector<Case> cases = {
      {"the claims find no job", [](Run& run) { EXPECT_FALSE(run.scheduler->poll_once(run.jobs)); }},
      {"the scheduler stops", [](Run& run) { run.scheduler->stop(); }},
      {"the channel closes", [](Run& run) { run.results->close(); }},
      // The write goes on alone: results in hand are a write under way.
      {"the writer leaves", [](Run& run) { run.writer->leave(); }},
  };
  constexpr std::size_t kJobs = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start(kJobs, kHold);
    answer(*run, kJobs);
    // Every result taken, none written: they are one write under way.
    ASSERT_TRUE(eventually([&] { return run->writer->jobs().size() == kJobs; }))
        << "the writer holds " << run->writer->jobs().size() << " results of " << kJobs;
    std::vector<std::string> answered;
    for (const auto& job : run->claimed) answered.push_back(job.id);
    EXPECT_EQ(run->writer->jobs(), answered);
    EXPECT_FALSE(run->writer->idle());
    for (const auto& job : run->claimed) EXPECT_EQ(status(job.id), JobStatus::Running);
    c.end(*run);
    // Written: in the store, and out of the in-flight set.
    ASSERT_TRUE(eventually([&] {
      return run->scheduler->registry().in_flight() == 0 && status(run->claimed.back().id) == JobStatus::Complete;
    }));
    expect_completed(*run, kJobs);
    if (std::string_view(c.name) != "the writer leaves") {
      const auto got = outcomes(*run, kJobs);
      EXPECT_EQ(got.size(), kJobs);
      for (const auto& o : got) EXPECT_TRUE(o && std::holds_alternative<scheduler::outcome::Completed>(*o));
      EXPECT_TRUE(eventually([&] { return run->writer->idle(); }));
    }
    run->writer->leave();
  }
}

// When nothing more can come, or nothing is gathered, each result is written
// as it comes, with the claims still finding jobs.
TEST_P(ResultWriterTest, AResultNothingMoreCanJoinIsWrittenAtOnce) {
  struct Case {
    const char* name;
    Gathering gathering;
    std::size_t jobs;
    std::size_t max_in_flight;
    std::size_t answered;  // results sent, one at a time
  };
  const std::vector<Case> cases = {
      // Written after the third, the count reached.
      {"the count reached", Gathering{3, std::chrono::seconds(60)}, 4, 64, 3},
      // Every job in flight answered, and no room for the loop to claim another.
      {"every job in flight answered and no room", kHold, 2, 2, 2},
      {"the wait over", Gathering{64, std::chrono::milliseconds(20)}, 3, 64, 1},
      // No gathering (the stores that need none): the first is written alone.
      {"no gathering", Gathering{}, 3, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start(c.jobs, c.gathering, c.max_in_flight);
    answer(*run, c.answered);
    const auto got = outcomes(*run, c.answered);
    EXPECT_EQ(got.size(), c.answered);
    expect_completed(*run, c.answered);
    // The jobs not answered stay in flight: the gathering ended without them.
    EXPECT_TRUE(run->scheduler->claims_finding());
    EXPECT_EQ(run->scheduler->registry().in_flight(), c.jobs - c.answered);
    run->writer->leave();
  }
}

KESTAL_ALL_BACKENDS(ResultWriterTest);

}  // namespace
}  // namespace kestal::testing
