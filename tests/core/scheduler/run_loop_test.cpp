// Whole runs: the loop on its own thread, a stand-in executor answering from
// the channel, and two schedulers sharing one store.
#include <condition_variable>
#include <map>

#include "kestal/storage/claim_hooks.hpp"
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
  // A scheduler of single-job claims on a store whose pool lets PostgreSQL
  // serve three claims side by side.
  std::unique_ptr<Scheduler> side_by_side(std::size_t max_in_flight) {
    auto store = open_again(10);
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return nullptr;
    SchedulerConfig cfg;
    cfg.batch_size = 1;
    cfg.max_in_flight = max_in_flight;
    auto s = std::make_unique<Scheduler>(*store, std::vector<std::string>{"default"}, cfg, std::nullopt);
    s->set_worker_id("side-by-side");
    return s;
  }
  // Of `jobs`, `handed` are Running (handed over); every other one is
  // Pending again, uncharged, its claim released.
  void expect_only_handed_over_kept(const std::vector<Job>& jobs, std::size_t handed) {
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
      auto again = storage().claim_execution(j.id, "next-worker");
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_TRUE(*again);
    }
    EXPECT_EQ(running, handed);
  }
  // `ran` names each of `jobs` distinct jobs exactly once.
  static void expect_each_ran_once(const std::vector<std::string>& ran, std::size_t jobs) {
    std::map<std::string, int> runs;
    for (const auto& id : ran) ++runs[id];
    EXPECT_EQ(runs.size(), jobs);
    for (const auto& [id, n] : runs) EXPECT_EQ(n, 1) << id;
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
  // The one claimed as the stop came too: back, its claim released.
  expect_only_handed_over_kept(jobs, 2);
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
  auto ran = ea.ran();
  for (const auto& id : eb.ran()) ran.push_back(id);
  expect_each_ran_once(ran, kJobs);
  auto st = storage().stats(std::nullopt);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pending + st->running, 0);
}

// Holds the claims that reach their answer, after the first, until `want`
// are there at once (or a few seconds have passed), and counts the most
// that were ever there together. Then `met` runs (on a held claim's thread)
// and every later claim passes straight on.
class ClaimsTogether {
 public:
  explicit ClaimsTogether(std::size_t want, std::function<void()> met = {}) : want_(want), met_(std::move(met)) {
    set_claim_answer_hook([this]() -> Result<void> {
      hold();
      return {};
    });
  }
  ~ClaimsTogether() { set_claim_answer_hook({}); }
  std::size_t most() const {
    std::lock_guard lock(mu_);
    return most_;
  }

 private:
  void hold() {
    std::unique_lock lock(mu_);
    if (++calls_ == 1 || done_) return;
    ++inside_;
    most_ = std::max(most_, inside_);
    if (inside_ >= want_) {
      // A moment for any claim beyond those wanted to show itself.
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return inside_ > want_; });
      most_ = std::max(most_, inside_);
    } else {
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return done_; });
    }
    // Whether they met or the wait ran out, the test goes on.
    if (!done_) {
      done_ = true;
      if (met_) met_();
      cv_.notify_all();
    }
    --inside_;
  }

  const std::size_t want_;
  const std::function<void()> met_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t calls_ = 0, inside_ = 0, most_ = 0;
  bool done_ = false;
};

// PostgreSQL serves single-job claims side by side (a third of the pool, at
// most three); SQLite takes one writer at a time and Redis runs one script at
// a time, so there a worker claims one job at a time.
TEST_P(RunLoopTest, AStoreSaysHowManyClaimsItServesSideBySide) {
  const struct {
    std::uint32_t pool;
    std::size_t postgres;
  } cases[] = {{1, 1}, {4, 1}, {6, 2}, {10, 3}, {30, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pool);
    auto store = open_again(c.pool);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ((*store)->claims_side_by_side(), is_postgres() ? c.postgres : 1u);
  }
}

// While claims find jobs, the loop claims on lanes beside its own, as many
// claims at once as the store serves side by side and the room, the channel
// and the in-flight limit leave places for; every job still runs once. The
// pool starts once the claims have met, so the first job still holds its
// place while they are under way.
TEST_P(RunLoopTest, ClaimsGoSideBySideWithinTheRoomTheWorkerHas) {
  const struct {
    const char* name;
    bool one_more;  // the pool has room for one more job, whatever the channel holds
    std::size_t max_in_flight;
    std::size_t postgres;  // claims at once on PostgreSQL; one elsewhere
  } cases[] = {
      {"as many as the store serves", false, 64, 3},
      {"room for one more", true, 64, 1},
      {"three in flight at most, one held", false, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kJobs = 12;
    auto scheduler = side_by_side(c.max_in_flight);
    ASSERT_TRUE(scheduler);
    Scheduler& s = *scheduler;
    const std::int64_t before = completed();
    for (int i = 0; i < kJobs; ++i) enqueue();
    WorkerChannel ch(64);
    if (c.one_more) s.set_room([&]() -> std::optional<std::size_t> { return ch.size() + 1; });
    const std::size_t want = is_postgres() ? c.postgres : 1;
    std::atomic<bool> met{false};
    ClaimsTogether together(want, [&] { met = true; });
    std::thread loop([&] { s.run(ch); });
    EXPECT_TRUE(eventually([&] { return met.load(); }));
    StandInExecutor exec(s, ch);
    const bool all = eventually([&] { return completed() == before + kJobs; });
    s.stop();
    loop.join();
    exec.stop();
    EXPECT_TRUE(all);
    EXPECT_EQ(together.most(), want);
    expect_each_ran_once(exec.ran(), kJobs);
  }
}

// A stop that comes while claims are under way side by side: each of those
// jobs goes back to Pending uncharged, its claim released, instead of to the
// pool; only the job handed over before stays with the worker.
TEST_P(RunLoopTest, AStopWhileClaimsGoSideBySideGivesTheirJobsBack) {
  std::vector<Job> jobs;
  for (int i = 0; i < 10; ++i) jobs.push_back(enqueue());
  auto scheduler = side_by_side(64);
  ASSERT_TRUE(scheduler);
  Scheduler& s = *scheduler;
  WorkerChannel ch(64);
  const std::size_t want = is_postgres() ? 3 : 1;
  ClaimsTogether together(want, [&] { s.stop(); });
  std::thread loop([&] { s.run(ch); });
  loop.join();
  EXPECT_EQ(together.most(), want);
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(s.registry().in_flight(), 1u);
  expect_only_handed_over_kept(jobs, 1);
}

// A lane's claim whose answer is lost while another lane's claim is stored
// and not yet handed over, and the loop's own claims go on: the search for
// the lost claim's job waits for the next round, so that it never mistakes
// the other lane's job for a lost one and gives it back while it goes to the
// pool. Every job runs once.
TEST_P(RunLoopTest, ALostClaimOfALaneLeavesTheOtherLanesJobsToThem) {
  constexpr int kJobs = 40;
  auto scheduler = side_by_side(64);
  ASSERT_TRUE(scheduler);
  Scheduler& s = *scheduler;
  const std::int64_t before = completed();
  for (int i = 0; i < kJobs; ++i) enqueue();
  WorkerChannel ch(64);
  // The first claim of a lane loses its answer once the next one is stored
  // too; that one is held until the loop's own thread has claimed three
  // times more.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::thread::id> loop_thread;
  int loop_claims = 0;
  int lane_claims = 0;
  std::optional<int> lost_at;
  set_claim_answer_hook([&]() -> Result<void> {
    std::unique_lock lock(mu);
    if (std::this_thread::get_id() == loop_thread) {
      // After its first claim (the lanes start once it is in), the loop's
      // thread waits for two lane claims, its own claim stored and its rows
      // unlocked: on a busy machine its claims, each scanning the few jobs
      // there are, would otherwise leave the lanes none.
      if (is_postgres() && loop_claims > 0)
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return lane_claims >= 2; });
      ++loop_claims;
      cv.notify_all();
      return {};
    }
    const int mine = ++lane_claims;
    cv.notify_all();
    if (mine == 1) {
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return lane_claims >= 2; });
      lost_at = loop_claims;
      cv.notify_all();
      return std::unexpected(
          CoreError::storage("terminating connection due to administrator command").mark_transient());
    }
    if (mine == 2)
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return lost_at && loop_claims >= *lost_at + 3; });
    return {};
  });
  std::thread loop([&] {
    {
      std::lock_guard lock(mu);
      loop_thread = std::this_thread::get_id();
    }
    s.run(ch);
  });
  StandInExecutor exec(s, ch);
  const bool all = eventually([&] { return completed() == before + kJobs; });
  s.stop();
  loop.join();
  exec.stop();
  set_claim_answer_hook({});
  EXPECT_TRUE(all);
  {
    std::lock_guard lock(mu);
    if (is_postgres()) {
      EXPECT_GE(lane_claims, 2);
    }
  }
  expect_each_ran_once(exec.ran(), kJobs);
}

KESTAL_ALL_BACKENDS(RunLoopTest);

}  // namespace
}  // namespace kestal::testing
