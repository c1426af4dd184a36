// Poll passes over a real store: claiming, paused queues, concurrency limits,
// the channel, and jobs put back without spending an attempt.
#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

using scheduler::QueueConfig;
using scheduler::RateSpec;
using scheduler::TaskPolicy;

class PollerTest : public SchedulerTest {};

TEST_P(PollerTest, SingleAndBatchPassesHandOverClaimedJobsWithLeases) {
  for (std::size_t batch : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(batch);
    SchedulerConfig cfg;
    cfg.batch_size = batch;
    auto s = make_scheduler(cfg);
    WorkerChannel ch(8);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(enqueue().id);

    std::size_t passes = 0;
    while (s->poll_once(ch) && passes < 10) ++passes;
    EXPECT_EQ(passes, batch == 1 ? 4u : 2u);
    ASSERT_EQ(ch.size(), 4u);
    EXPECT_EQ(s->registry().in_flight(), 4u);
    for (const auto& id : ids) {
      EXPECT_EQ(status(id), JobStatus::Running);
      const auto lease = s->leases()->lease_of(id);
      ASSERT_TRUE(lease);
      EXPECT_EQ(lease->size(), 11u);
      EXPECT_EQ(*lease, scheduler::lease_text(*s->registry().find(id)->epoch));
    }
    // Answer them: archived Complete, in-flight empty, leases gone.
    std::vector<JobResult> results;
    while (auto j = ch.try_recv()) results.push_back(scheduler::result::Success{j->id, j->task_name, {}, 5, 0});
    for (const auto& r : s->handle_results(std::move(results))) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(std::holds_alternative<scheduler::outcome::Completed>(*r));
    }
    for (const auto& id : ids) EXPECT_EQ(status(id), JobStatus::Complete);
    EXPECT_TRUE(s->is_idle());
    EXPECT_EQ(s->leases()->size(), 0u);
  }
}

TEST_P(PollerTest, AQueuePausedBeforeTheWorkerStartsIsNeverServed) {
  auto paused = enqueue("slow");
  auto open = enqueue("fast");
  ASSERT_TRUE(storage().pause_queue("slow"));
  auto s = make_scheduler({}, {"slow", "fast"});
  WorkerChannel ch(4);
  EXPECT_TRUE(s->poll_once(ch));
  EXPECT_FALSE(s->poll_once(ch));
  EXPECT_EQ(status(paused.id), JobStatus::Pending);
  EXPECT_EQ(status(open.id), JobStatus::Running);
  EXPECT_EQ(s->refresh_paused_queues(), std::vector<std::string>{"fast"});
}

TEST_P(PollerTest, PausedCacheRefreshesOnlyAfterMoreThanASecond) {
  auto s = make_scheduler({}, {"a", "b"});
  auto t0 = std::chrono::steady_clock::now();
  auto mono = t0;
  s->set_clock({}, [&] { return mono; });
  EXPECT_EQ(s->refresh_paused_queues().size(), 2u);  // first fill: nothing paused
  ASSERT_TRUE(storage().pause_queue("a"));
  mono = t0 + std::chrono::seconds(1);  // exactly one second: no refresh
  EXPECT_EQ(s->refresh_paused_queues().size(), 2u);
  mono = t0 + std::chrono::milliseconds(1001);
  EXPECT_EQ(s->refresh_paused_queues(), std::vector<std::string>{"b"});
  ASSERT_TRUE(storage().pause_queue("b"));
  mono += std::chrono::seconds(2);
  WorkerChannel ch(4);
  enqueue("b");
  EXPECT_FALSE(s->poll_once(ch));  // every queue paused
  EXPECT_EQ(ch.size(), 0u);
}

TEST_P(PollerTest, BatchClaimsNoMoreThanFreePlacesAndFreeSlots) {
  for (int i = 0; i < 6; ++i) enqueue();
  SchedulerConfig cfg;
  cfg.batch_size = 3;
  cfg.max_in_flight = 10;
  auto s = make_scheduler(cfg);
  for (int i = 0; i < 9; ++i) s->register_in_flight("other-" + std::to_string(i), "task", 0, 1);
  WorkerChannel ch(4);
  ASSERT_EQ(ch.try_send(Job{}), SendStatus::Sent);
  ASSERT_EQ(ch.try_send(Job{}), SendStatus::Sent);
  EXPECT_TRUE(s->poll_once(ch));
  EXPECT_EQ(ch.size(), 3u);  // 2 free places, 1 free slot: one job
  auto running = storage().stats_by_queue("default", std::nullopt);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->running, 1);
  // Full: the pass asks storage for nothing.
  EXPECT_FALSE(s->poll_once(ch));
  EXPECT_EQ(storage().stats_by_queue("default", std::nullopt)->running, 1);
}

// Claims follow the pool's room: what could start at once, less what
// already waits in the channel, on both kinds of pass.
TEST_P(PollerTest, PassesClaimNoMoreThanThePoolHasRoomFor) {
  struct Case {
    const char* name;
    std::size_t batch;
    std::optional<std::size_t> room;
    std::size_t queued;
    std::size_t claimed;
  };
  const std::vector<Case> cases = {
      {"batch, room for two", 5, 2, 0, 2},
      {"batch, room taken by the channel", 5, 2, 2, 0},
      {"batch, room less the channel", 5, 3, 1, 2},
      {"batch, pool says nothing", 3, std::nullopt, 0, 3},
      {"single, no room", 1, 0, 0, 0},
      {"single, room", 1, 1, 0, 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Six jobs on a queue of the case's own.
    const std::string queue = fmt::format("q{}", round++);
    for (int i = 0; i < 6; ++i) enqueue(queue);
    SchedulerConfig cfg;
    cfg.batch_size = c.batch;
    auto s = make_scheduler(cfg, {queue});
    s->set_room([&] { return c.room; });
    WorkerChannel ch(8);
    for (std::size_t i = 0; i < c.queued; ++i) ASSERT_EQ(ch.try_send(Job{}), SendStatus::Sent);
    while (s->poll_once(ch)) {
      if (c.batch > 1) break;  // one batch pass is the case
      if (ch.size() >= 8) break;
    }
    EXPECT_EQ(ch.size() - c.queued, c.claimed);
    EXPECT_EQ(storage().stats_by_queue(queue, std::nullopt)->running, static_cast<std::int64_t>(c.claimed))
        << "a job without room is not claimed at all";
  }
}

// The pool takes a queued job while a pass counts what it may claim: the job
// is counted in the channel or in the pool, never in neither, so the pass
// claims no job beyond what the runners can start.
TEST_P(PollerTest, AJobThePoolTakesWhileAPassCountsIsCountedOnce) {
  for (int i = 0; i < 4; ++i) enqueue("taken");
  SchedulerConfig cfg;
  cfg.batch_size = 5;
  auto s = make_scheduler(cfg, {"taken"});
  WorkerChannel ch(8);
  ASSERT_EQ(ch.try_send(Job{}), SendStatus::Sent);
  int asked = 0;
  // Two runners free when asked; right after answering, the pool takes the
  // queued job for one of them.
  s->set_room([&]() -> std::optional<std::size_t> {
    ++asked;
    EXPECT_TRUE(ch.try_recv().has_value());
    return 2;
  });
  EXPECT_TRUE(s->poll_once(ch));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(ch.size(), 1u) << "one runner is left for the pass's claims";
  EXPECT_EQ(storage().stats_by_queue("taken", std::nullopt)->running, 1);
}

TEST_P(PollerTest, ConcurrencyLimitsPutJobsBackWithoutSpendingAnAttempt) {
  struct Case {
    const char* name;
    std::function<void(Scheduler&)> configure;
  };
  const Case cases[] = {
      {"task max_concurrent",
       [](Scheduler& s) {
         TaskPolicy p;
         p.max_concurrent = 1;
         s.register_task("task", p);
       }},
      {"queue max_concurrent", [](Scheduler& s) { s.set_queue_config("default", QueueConfig{std::nullopt, 1}); }},
      {"max_in_flight_per_task",
       [](Scheduler& s) {
         TaskPolicy p;
         p.max_in_flight_per_task = 1;
         s.register_task("task", p);
       }},
  };
  for (const auto& c : cases) {
    for (std::size_t batch : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE(::testing::Message() << c.name << " batch " << batch);
      SchedulerConfig cfg;
      cfg.batch_size = batch;
      auto s = make_scheduler(cfg);
      c.configure(*s);
      const auto first = enqueue(new_job("default", "task", 1));
      const auto second = enqueue(new_job("default", "task", 2));
      WorkerChannel ch(4);
      const std::int64_t before = now_ms();
      while (s->poll_once(ch)) {
      }
      const std::int64_t after = now_ms();
      // One goes; in a batch both are Running when the counts are read, so
      // which one goes is the storage count's business.
      ASSERT_EQ(ch.size(), 1u);
      const std::string went = ch.try_recv()->id;
      const std::string held = went == first.id ? second.id : first.id;
      EXPECT_TRUE(went == first.id || batch == 2);
      auto back = job(held);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->status, JobStatus::Pending);
      EXPECT_EQ(back->retry_count, 0);
      EXPECT_GE(back->scheduled_at, before + 500);
      EXPECT_LE(back->scheduled_at, after + 750);
      EXPECT_FALSE(s->registry().find(held));

      // Once the first is answered and the delay has passed, the second is
      // handed over: no claim was left behind.
      auto done = s->handle_result(scheduler::result::Success{went, "task", {}, 1, 0});
      ASSERT_TRUE(done) << done.error().message();
      s->set_clock([at = back->scheduled_at] { return at + 1; }, {});
      EXPECT_TRUE(s->poll_once(ch));
      ASSERT_EQ(ch.size(), 1u);
      EXPECT_EQ(ch.try_recv()->id, held);
      ASSERT_TRUE(s->handle_result(scheduler::result::Success{held, "task", {}, 1, 0}));
    }
  }
}

TEST_P(PollerTest, AFullOrClosedChannelAtHandOverPutsTheJobBack) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed);
    LogCapture logs;
    auto s = make_scheduler();
    const auto j = enqueue();
    WorkerChannel ch(1);
    ASSERT_EQ(ch.try_send(Job{}), SendStatus::Sent);
    if (closed) ch.close();
    // A full or closed channel stops a pass before it claims anything.
    EXPECT_FALSE(s->poll_once(ch));
    EXPECT_EQ(status(j.id), JobStatus::Pending);

    // One that fills between the claim and the send (another producer):
    // dispatch the claimed job straight into it.
    const std::int64_t before = now_ms();
    auto claimed = storage().dequeue(std::vector<std::string>{"default"}, before, std::nullopt, {});
    ASSERT_TRUE(claimed && *claimed);
    auto epoch = storage().claim_execution(j.id, s->worker_id());
    ASSERT_TRUE(epoch && *epoch);
    scheduler::DispatchCounts counts;
    auto handed = s->dispatch(**claimed, before, static_cast<std::uint64_t>(**epoch), counts, ch);
    ASSERT_TRUE(handed) << handed.error().message();
    EXPECT_FALSE(*handed);
    EXPECT_TRUE(logs.contains(closed ? "worker channel closed; rescheduling job " + j.id +
                                           " (worker pool shutting down)"
                                     : "worker channel full; rescheduling job " + j.id + " (worker pool is behind)"));
    auto back = job(j.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, JobStatus::Pending);
    EXPECT_EQ(back->retry_count, 0);
    EXPECT_GE(back->scheduled_at, before + 100);
    EXPECT_LE(back->scheduled_at, before + 150);
    EXPECT_FALSE(s->registry().find(j.id));
    EXPECT_FALSE(s->leases()->lease_of(j.id));
    ASSERT_TRUE(storage().cancel_job(j.id, std::nullopt));
  }
}

TEST_P(PollerTest, TakingAJobWhileFullWakesTheLoop) {
  SchedulerConfig cfg;
  cfg.max_in_flight = 2;
  auto s = make_scheduler(cfg);
  EXPECT_TRUE(s->is_idle());
  s->register_in_flight("a", "t", 0, 1);
  s->register_in_flight("b", "t", 0, 2);
  s->register_in_flight("c", "t", 0, 3);
  EXPECT_FALSE(s->is_idle());
  EXPECT_FALSE(s->take_in_flight("unknown"));
  EXPECT_FALSE(s->signals().wake_pending());
  ASSERT_TRUE(s->take_in_flight("a"));  // three of two: full
  EXPECT_TRUE(s->signals().wake_pending());
  EXPECT_EQ(s->signals().wait(std::chrono::hours(1), [] { return std::uint64_t{1}; }), scheduler::Woken::Wake);
  ASSERT_TRUE(s->take_in_flight("b"));  // two of two: still full
  EXPECT_TRUE(s->signals().wake_pending());
  EXPECT_EQ(s->signals().wait(std::chrono::hours(1), [] { return std::uint64_t{1}; }), scheduler::Woken::Wake);
  ASSERT_TRUE(s->take_in_flight("c"));  // one of two
  EXPECT_FALSE(s->signals().wake_pending());
  EXPECT_TRUE(s->is_idle());
  // Without a limit the scheduler never reports idle.
  SchedulerConfig unlimited;
  Scheduler plain(storage_ptr(), {"default"}, unlimited, std::nullopt);
  EXPECT_FALSE(plain.is_idle());
  EXPECT_TRUE(plain.worker_id().starts_with("scheduler-"));
  EXPECT_EQ(plain.worker_id().size(), std::string("scheduler-").size() + 36);
}

TEST_P(PollerTest, ALaterPolicyOfTheSameTaskReplacesTheEarlier) {
  auto s = make_scheduler();
  TaskPolicy strict;
  strict.max_in_flight_per_task = 1;
  s->register_task("task", strict);
  s->register_task("task", TaskPolicy{});
  enqueue(new_job("default", "task", 1));
  enqueue(new_job("default", "task", 2));
  WorkerChannel ch(4);
  while (s->poll_once(ch)) {
  }
  EXPECT_EQ(ch.size(), 2u);
}

KESTAL_ALL_BACKENDS(PollerTest);

}  // namespace
}  // namespace kestal::testing
