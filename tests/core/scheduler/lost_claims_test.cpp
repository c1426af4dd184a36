// Claims whose answers were lost: the store stored the claim (the jobs
// Running under this worker's execution claims) and the worker never heard of
// it. Such jobs are found and given back to Pending without an attempt spent,
// at the next pass or at the end of the run, never touching a job the worker
// holds or a claim another attempt holds; what the store does not let it
// give back is named in a warning.
#include <memory>

#include "kestal/common/clock.hpp"
#include "kestal/storage/claim_hooks.hpp"
#include "kestal/storage/redis/open.hpp"
#include "own_redis.hpp"
#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

// While alive, the next `n` claims that store jobs lose their answers: the
// call fails as when the connection drops once the store has committed.
class LoseClaimAnswers {
 public:
  // The first `answered` claims that store jobs answer as usual.
  explicit LoseClaimAnswers(int n = 1, int answered = 0)
      : left_(std::make_shared<std::atomic<int>>(n)), answered_(std::make_shared<std::atomic<int>>(answered)) {
    set_claim_answer_hook([left = left_, answered = answered_]() -> Result<void> {
      if (answered->fetch_sub(1) > 0) return {};
      if (left->fetch_sub(1) > 0)
        return std::unexpected(
            CoreError::storage("terminating connection due to administrator command").mark_transient());
      return {};
    });
  }
  ~LoseClaimAnswers() { set_claim_answer_hook({}); }
  LoseClaimAnswers(const LoseClaimAnswers&) = delete;
  LoseClaimAnswers& operator=(const LoseClaimAnswers&) = delete;

  bool all_lost() const { return left_->load() <= 0; }

 private:
  std::shared_ptr<std::atomic<int>> left_;
  std::shared_ptr<std::atomic<int>> answered_;
};

class LostClaimTest : public SchedulerTest {
 protected:
  // The jobs of `ids` as a claim whose answer was lost leaves them: Running,
  // begun by nobody, and held by no one in the scheduler.
  void expect_lost(const Scheduler& s, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto j = job(id);
      ASSERT_TRUE(j) << id;
      EXPECT_EQ(j->status, JobStatus::Running) << id;
      EXPECT_FALSE(s.registry().holds(id)) << id;
    }
    EXPECT_TRUE(s.claims_unsettled());
  }
  // Pending again at once, as if never claimed: no attempt counted, no start,
  // no claim left, no error recorded.
  void expect_given_back(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto j = job(id);
      ASSERT_TRUE(j) << id;
      EXPECT_EQ(j->status, JobStatus::Pending) << id;
      EXPECT_EQ(j->retry_count, 0) << id;
      EXPECT_FALSE(j->started_at) << id;
      auto errors = storage().get_job_errors(id, std::nullopt);
      ASSERT_TRUE(errors) << errors.error().message();
      EXPECT_TRUE(errors->empty()) << id;
    }
  }
  // Claims, runs and completes every due job through `s`: each job id the
  // passes handed over, in order.
  std::vector<std::string> run_all(Scheduler& s) {
    WorkerChannel ch(16);
    std::vector<std::string> ran;
    for (int pass = 0; pass < 20 && s.poll_once(ch); ++pass) {
      std::vector<JobResult> results;
      while (auto j = ch.try_recv()) {
        EXPECT_TRUE(s.mark_started(j->id));
        ran.push_back(j->id);
        results.push_back(scheduler::result::Success{j->id, j->task_name, {}, 5, j->retry_count});
      }
      for (const auto& r : s.handle_results(std::move(results))) EXPECT_TRUE(r) << r.error().message();
    }
    return ran;
  }
};

// The lost claim is given back by the next pass, which then claims the jobs
// again and runs each once; or, when the run ends first, by the end of the
// run. Single and batch passes alike.
TEST_P(LostClaimTest, ALostClaimIsGivenBackUnchargedAtTheNextPassOrTheEnd) {
  struct Case {
    const char* name;
    std::size_t batch;
    bool then_stop;
  };
  const std::vector<Case> cases = {
      {"single pass, then the next pass", 1, false},
      {"batch pass, then the next pass", 4, false},
      {"single pass, then the end of the run", 1, true},
      {"batch pass, then the end of the run", 4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerConfig cfg;
    cfg.batch_size = c.batch;
    auto s = make_scheduler(cfg);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < c.batch; ++i) ids.push_back(enqueue("default", c.name).id);
    {
      LoseClaimAnswers lose;
      WorkerChannel ch(8);
      EXPECT_FALSE(s->poll_once(ch));
      EXPECT_TRUE(lose.all_lost());
      EXPECT_EQ(ch.size(), 0u);
    }
    expect_lost(*s, ids);
    if (c.then_stop) {
      s->stop();
      const auto back = s->hand_back_unstarted();
      EXPECT_EQ(back.handed_back, ids.size());
      EXPECT_TRUE(back.refused.empty());
      expect_given_back(ids);
      EXPECT_FALSE(s->claims_unsettled());
      // Another worker claims them at once and runs each of them.
      auto next = make_scheduler(cfg);
      auto ran = run_all(*next);
      std::sort(ran.begin(), ran.end());
      EXPECT_EQ(ran, [&] { auto v = ids; std::sort(v.begin(), v.end()); return v; }());
    } else {
      LogCapture logs;
      auto ran = run_all(*s);
      std::sort(ran.begin(), ran.end());
      EXPECT_EQ(ran, [&] { auto v = ids; std::sort(v.begin(), v.end()); return v; }()) << "each job ran once";
      EXPECT_FALSE(s->claims_unsettled());
      for (const auto& id : ids) {
        EXPECT_TRUE(logs.contains(fmt::format("job {} was claimed for worker {} by a claim whose answer was lost", id,
                                              s->worker_id())));
      }
    }
    for (const auto& id : ids) {
      auto j = job(id);
      ASSERT_TRUE(j) << id;
      EXPECT_EQ(j->status, JobStatus::Complete) << id;
      EXPECT_EQ(j->retry_count, 0) << id << ": no attempt is charged for the claim that was lost";
    }
  }
}

// The search gives back only what the worker lost: a job it holds (handed to
// its pool, begun or not), a job whose claim another worker took over, and a
// claim of an earlier run under the same worker id stay as they are.
TEST_P(LostClaimTest, WhatTheWorkerHoldsOrAnotherClaimHoldsIsLeftAlone) {
  SchedulerConfig cfg;
  cfg.batch_size = 2;
  const std::string id = "worker-same";
  // An earlier run of the same worker id that died with a job begun.
  auto earlier = make_scheduler(cfg);
  earlier->set_worker_id(id);
  const auto begun = enqueue("default", "begun");
  WorkerChannel ch(16);
  ASSERT_TRUE(earlier->poll_once(ch));
  ASSERT_TRUE(ch.try_recv());
  earlier.reset();
  // The clock moves past the earlier run's claim.
  const std::int64_t after = now_ms();
  for (int i = 0; i < 1000 && now_ms() <= after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(now_ms(), after);

  auto s = make_scheduler(cfg);
  s->set_worker_id(id);
  const auto held = enqueue("default", "held");
  const auto queued = enqueue("default", "queued");
  ASSERT_TRUE(s->poll_once(ch));
  std::vector<Job> handed;
  while (auto j = ch.try_recv()) handed.push_back(std::move(*j));
  ASSERT_EQ(handed.size(), 2u);

  const auto lost = enqueue("default", "lost");
  const auto taken_over = enqueue("default", "taken over");
  {
    LoseClaimAnswers lose;
    EXPECT_FALSE(s->poll_once(ch));
  }
  expect_lost(*s, {lost.id, taken_over.id});
  // The orphan duty of another worker took this one over meanwhile.
  auto other = storage().reclaim_execution(taken_over.id, id, "another-worker");
  ASSERT_TRUE(other && *other) << (other ? "not taken over" : other.error().message());

  // One of the held jobs has begun, the other waits for a runner.
  EXPECT_TRUE(s->mark_started(held.id));
  auto back = s->give_back_lost_claims();
  EXPECT_EQ(back.handed_back, 1u);
  EXPECT_TRUE(back.refused.empty());
  EXPECT_FALSE(back.unasked);
  expect_given_back({lost.id});
  for (const auto* left : {&begun, &held, &queued, &taken_over})
    EXPECT_EQ(status(left->id), JobStatus::Running) << left->task_name;
  EXPECT_FALSE(s->claims_unsettled());
  // Nothing more to look for: a second call asks the store nothing and gives
  // nothing back.
  EXPECT_EQ(s->give_back_lost_claims().handed_back, 0u);

  // The held jobs still finish as their attempts answer, with their claims.
  std::vector<JobResult> results;
  for (const auto& j : handed) results.push_back(scheduler::result::Success{j.id, j.task_name, {}, 5, j.retry_count});
  for (const auto& r : s->handle_results(std::move(results))) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::holds_alternative<scheduler::outcome::Completed>(*r));
  }
}

// The end of the run names what the store did not let it give back: jobs it
// found and could not move (each by its id), or, when it could not even look
// for them, the claim that may have left them. The next search, once the
// store answers, gives them back.
TEST_P(LostClaimTest, TheEndOfARunNamesWhatItCouldNotGiveBack) {
  if (is_redis()) GTEST_SKIP() << "Redis: a store of a server of the test's own, in RedisLostClaimTest";
  struct Case {
    const char* name;
    const char* sqlite_break;
    const char* postgres_break;
    const char* sqlite_heal;
    const char* postgres_heal;
    bool found;  // the jobs are found, and each named
  };
  const std::vector<Case> cases = {
      {"the store refuses each give-back",
       "CREATE TRIGGER refuse BEFORE UPDATE ON jobs BEGIN SELECT RAISE(FAIL, 'injected fault'); END;",
       "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected fault'; END; $$ LANGUAGE "
       "plpgsql; CREATE TRIGGER refuse BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION refuse();",
       "DROP TRIGGER refuse;", "DROP TRIGGER refuse ON jobs; DROP FUNCTION refuse();", true},
      {"the store cannot be asked for them", "ALTER TABLE execution_claims RENAME TO claims_away;",
       "ALTER TABLE execution_claims RENAME TO claims_away;", "ALTER TABLE claims_away RENAME TO execution_claims;",
       "ALTER TABLE claims_away RENAME TO execution_claims;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = make_scheduler();
    const auto j = enqueue("default", c.name);
    {
      LoseClaimAnswers lose;
      WorkerChannel ch(4);
      EXPECT_FALSE(s->poll_once(ch));
    }
    expect_lost(*s, {j.id});
    exec(c.sqlite_break, c.postgres_break);
    {
      LogCapture logs;
      s->stop();
      const auto settled = s->settle_held();
      EXPECT_EQ(settled.handed_back, 0u);
      if (c.found) {
        EXPECT_EQ(settled.failed_writes, 1u);
        EXPECT_TRUE(logs.contains(fmt::format("could not give back unstarted job {} at the stop of worker {}", j.id,
                                              s->worker_id())));
      } else {
        // The end of the run, its wait for the store run out, says it too
        // (after the search or before it): the warning is said once.
        s->warn_lost_claims_left("the store did not answer in time");
        EXPECT_EQ(logs.count(fmt::format("worker {} could not look for the jobs that a claim whose answer it lost "
                                         "may have taken",
                                         s->worker_id())),
                  1u);
      }
    }
    EXPECT_EQ(status(j.id), JobStatus::Running);
    EXPECT_TRUE(s->claims_unsettled());
    exec(c.sqlite_heal, c.postgres_heal);
    const auto back = s->give_back_lost_claims();
    EXPECT_EQ(back.handed_back, 1u);
    expect_given_back({j.id});
    EXPECT_FALSE(s->claims_unsettled());
  }
}

KESTAL_ALL_BACKENDS(LostClaimTest);

// On the SQL stores each queue of a pass is claimed in a transaction of its
// own: when a later queue's answer is lost, the pass hands over what the
// earlier queues claimed, and the later queue's jobs are found at the next.
class LostLaterQueueTest : public LostClaimTest {};

TEST_P(LostLaterQueueTest, AClaimLostAfterEarlierQueuesIsFoundAtTheNextPass) {
  SchedulerConfig cfg;
  cfg.batch_size = 4;
  auto s = make_scheduler(cfg, {"first", "second"});
  const std::vector<std::string> first{enqueue("first").id, enqueue("first").id};
  const std::vector<std::string> second{enqueue("second").id, enqueue("second").id};
  WorkerChannel ch(8);
  {
    LoseClaimAnswers lose(1, 1);
    EXPECT_TRUE(s->poll_once(ch));
    EXPECT_TRUE(lose.all_lost());
  }
  std::vector<std::string> handed;
  std::vector<JobResult> results;
  while (auto j = ch.try_recv()) {
    handed.push_back(j->id);
    results.push_back(scheduler::result::Success{j->id, j->task_name, {}, 5, j->retry_count});
  }
  EXPECT_EQ(handed, first);
  expect_lost(*s, second);
  for (const auto& r : s->handle_results(std::move(results))) EXPECT_TRUE(r) << r.error().message();
  auto ran = run_all(*s);
  std::sort(ran.begin(), ran.end());
  auto want = second;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ran, want);
  for (const auto& id : second) {
    auto j = job(id);
    ASSERT_TRUE(j) << id;
    EXPECT_EQ(j->status, JobStatus::Complete) << id;
    EXPECT_EQ(j->retry_count, 0) << id;
  }
}

KESTAL_SQL_BACKENDS(LostLaterQueueTest);

// Redis, on a server of the test's own that stops answering (paused) at the
// end of the run: the claim that may have left jobs is named, and the jobs
// are given back once it answers again.
TEST(RedisLostClaimTest, TheEndOfARunSaysWhatItCouldNotLookFor) {
  OwnRedis server;
  KESTAL_REQUIRE_OWN_REDIS(server);
  storage::redis::RedisOptions options;
  options.read_timeout = std::chrono::milliseconds(500);
  auto opened = storage::open_redis(server.url(), options, "kestal:");
  ASSERT_TRUE(opened) << opened.error().message();
  std::shared_ptr<Storage> store = std::move(*opened);
  SchedulerConfig cfg;
  cfg.max_in_flight = 8;
  scheduler::Scheduler s(store, {"default"}, cfg, std::nullopt);
  s.set_worker_id("worker-paused");
  NewJob n;
  n.queue = "default";
  n.task_name = "t";
  n.payload = {1};
  auto j = store->insert_job(n);
  ASSERT_TRUE(j) << j.error().message();
  {
    LoseClaimAnswers lose;
    WorkerChannel ch(4);
    EXPECT_FALSE(s.poll_once(ch));
  }
  ASSERT_TRUE(s.claims_unsettled());
  server.pause();
  {
    LogCapture logs;
    s.stop();
    const auto back = s.hand_back_unstarted();
    EXPECT_EQ(back.handed_back, 0u);
    EXPECT_TRUE(logs.contains("worker worker-paused could not look for the jobs that a claim whose answer it lost may "
                              "have taken"));
  }
  server.resume();
  // The store may be taken for down a while after the pause: asked again
  // until it answers.
  std::size_t handed_back = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       s.claims_unsettled() && std::chrono::steady_clock::now() < until;) {
    handed_back += s.give_back_lost_claims().handed_back;
    if (s.claims_unsettled()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(handed_back, 1u);
  auto after = store->get_job(j->id, std::nullopt);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->status, JobStatus::Pending);
  EXPECT_EQ((*after)->retry_count, 0);
  EXPECT_FALSE((*after)->started_at);
}

}  // namespace
}  // namespace kestal::testing
