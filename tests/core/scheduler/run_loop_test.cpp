// Whole runs: the loop on its own thread, a stand-in executor answering from
// the channel, and two schedulers sharing one store.
#include <map>

#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

class RunLoopTest : public SchedulerTest {
 protected:
  // Waits (bounded) until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  std::int64_t completed() {
    auto st = storage().stats(std::nullopt);
    EXPECT_TRUE(st) << st.error().message();
    return st ? st->completed : -1;
  }
};

TEST_P(RunLoopTest, JobsFlowThroughPollDispatchAndResultsUntilStopped) {
  for (std::size_t batch : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE(batch);
    SchedulerConfig cfg;
    cfg.batch_size = batch;
    cfg.poll_interval = std::chrono::milliseconds(0);  // floored, never a spin
    auto s = make_scheduler(cfg);
    WorkerChannel ch(8);
    const std::int64_t before = completed();
    for (int i = 0; i < 40; ++i) enqueue();
    StandInExecutor exec(*s, ch);
    std::thread loop([&] { s->run(ch); });
    const bool all = eventually([&] { return completed() == before + 40; });
    s->stop();
    loop.join();
    exec.stop();
    EXPECT_TRUE(all);
    EXPECT_EQ(exec.ran().size(), 40u);
    EXPECT_TRUE(s->is_idle());
  }
}

TEST_P(RunLoopTest, StopRaisedBeforeTheFirstWaitEndsTheLoop) {
  const auto j = enqueue();
  auto s = make_scheduler();
  WorkerChannel ch(2);
  s->stop();
  std::thread loop([&] { s->run(ch); });
  loop.join();  // the stored permit wins the first wait: no pass ran
  EXPECT_EQ(status(j.id), JobStatus::Pending);
  EXPECT_EQ(ch.size(), 0u);
}

// A stop raised while a pass goes on from one claim to the next ends the
// claims there: the job the pass was taking goes back uncharged instead of to
// the pool, and nothing more is claimed, however much room the pool shows.
TEST_P(RunLoopTest, AStopInTheMiddleOfAPassEndsItsClaims) {
  std::vector<Job> jobs;
  for (int i = 0; i < 20; ++i) jobs.push_back(enqueue());
  SchedulerConfig cfg;
  cfg.batch_size = 1;
  cfg.max_in_flight = 50;
  auto s = make_scheduler(cfg);
  WorkerChannel ch(50);
  // Room for one more, always; asked before the third claim, it stops the
  // scheduler, as a signal would.
  s->set_room([&]() -> std::optional<std::size_t> {
    if (ch.size() == 2) s->stop();
    return ch.size() + 1;
  });
  std::thread loop([&] { s->run(ch); });
  loop.join();
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(s->registry().in_flight(), 2u);
  std::size_t running = 0;
  for (const auto& j : jobs) {
    SCOPED_TRACE(j.id);
    auto now = job(j.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->retry_count, 0);
    if (now->status == JobStatus::Running) {
      ++running;
      continue;
    }
    EXPECT_EQ(now->status, JobStatus::Pending);
    // The one claimed as the stop came too: its claim was released.
    auto again = storage().claim_execution(j.id, "next-worker");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again);
  }
  EXPECT_EQ(running, 2u);
}

TEST_P(RunLoopTest, TwoSchedulersOnOneStoreRunEveryJobOnce) {
  constexpr int kJobs = 200;
  for (int i = 0; i < kJobs; ++i) enqueue();
  auto second_store = open_again();
  ASSERT_TRUE(second_store) << second_store.error().message();
  SchedulerConfig cfg;
  cfg.batch_size = 4;
  cfg.poll_interval = std::chrono::milliseconds(1);
  auto a = make_scheduler(cfg);
  auto b = std::make_unique<Scheduler>(*second_store, std::vector<std::string>{"default"}, cfg, std::nullopt);
  b->set_worker_id("worker-b");
  WorkerChannel cha(8), chb(8);
  StandInExecutor ea(*a, cha), eb(*b, chb);
  std::thread la([&] { a->run(cha); });
  std::thread lb([&] { b->run(chb); });
  const bool all = eventually([&] { return completed() == kJobs; });
  a->stop();
  b->stop();
  la.join();
  lb.join();
  ea.stop();
  eb.stop();
  EXPECT_TRUE(all);
  std::map<std::string, int> runs;
  for (const auto& id : ea.ran()) ++runs[id];
  for (const auto& id : eb.ran()) ++runs[id];
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id;
  auto st = storage().stats(std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pending + st->running, 0);
}

KESTAL_ALL_BACKENDS(RunLoopTest);

}  // namespace
}  // namespace kestal::testing
