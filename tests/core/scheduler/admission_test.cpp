// Admission control over a real store: CoDel shedding on a fixed clock, the
// rate buckets and the breaker, and jobs that an admission failure leaves
// claimed going back to Pending.
#include <fmt/format.h>

#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

using scheduler::AdmissionDecision;
using scheduler::CodelConfig;
using scheduler::QueueConfig;
using scheduler::RateSpec;
using scheduler::TaskPolicy;

// One token, refilled once an hour: the second take in a test is refused.
constexpr RateSpec kOneToken{1, 1.0 / 3600};

class AdmissionTest : public SchedulerTest {};

TEST_P(AdmissionTest, CodelShedsOnceOverTargetForAWholeInterval) {
  const std::int64_t T = 1'000'000'000'000;
  std::int64_t clock = T;
  auto s = make_scheduler();
  s->set_codel_config("default", CodelConfig{100, 1000});
  s->set_clock([&] { return clock; }, {});
  LogCapture logs;
  WorkerChannel ch(16);

  // Each job waited 150 ms when its pass runs.
  auto pass_at = [&](std::int64_t now) {
    clock = now;
    auto j = enqueue(new_job("default", "task", now - 150));
    s->poll_once(ch);
    return j;
  };
  const auto a = pass_at(T);         // sets first_above = T + 1000
  const auto b = pass_at(T + 500);   // still waiting out the interval
  const auto c = pass_at(T + 1000);  // shed: count 1, next drop at T + 2000
  EXPECT_EQ(s->codel_state_of("default"), (scheduler::CodelState{T + 1000, T + 2000, 1, true}));
  const auto d = pass_at(T + 1500);  // between drops: admitted
  EXPECT_EQ(status(a.id), JobStatus::Running);
  EXPECT_EQ(status(b.id), JobStatus::Running);
  EXPECT_EQ(status(d.id), JobStatus::Running);
  EXPECT_FALSE(job(c.id) && job(c.id)->status == JobStatus::Running);
  EXPECT_TRUE(logs.contains(fmt::format("codel shed {} on queue 'default' (sojourn 150ms)", c.id)));
  // The shed released the claim the pass took with the job.
  EXPECT_TRUE(holds_execution_claim(d.id));
  EXPECT_FALSE(holds_execution_claim(c.id));

  auto dead = storage().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(dead) << dead.error().message();
  ASSERT_EQ(dead->size(), 1u);
  EXPECT_EQ((*dead)[0].original_job_id, c.id);
  EXPECT_EQ((*dead)[0].error, "codel: sojourn 150ms exceeded target 100ms under sustained overload");
  EXPECT_EQ((*dead)[0].metadata, R"({"codel":true})");
}

TEST_P(AdmissionTest, RateChecksInOrderQueueBreakerTask) {
  struct Case {
    const char* name;
    bool queue_limit;
    bool breaker_open;
    bool task_limit;
    bool drop;
    AdmissionDecision second;  // decision for the second job; "{}" in a message is the case's number
  };
  const Case cases[] = {
      {"no limits", false, false, false, false, AdmissionDecision::allow()},
      {"queue defer", true, false, false, false, AdmissionDecision::delay(1000)},
      {"queue drop", true, false, false, true,
       AdmissionDecision::shed("rate_limit: queue 'q{}' is over its dispatch rate limit, and its on_excess is drop")},
      {"task defer", false, false, true, false, AdmissionDecision::delay(1000)},
      {"task drop", false, false, true, true,
       AdmissionDecision::shed("rate_limit: task 't{}' is over its dispatch rate limit, and its on_excess is drop")},
      {"breaker open", false, true, true, false, AdmissionDecision::delay(5000)},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue and a task of its own per case: the buckets and the breaker of
    // an earlier case are not in its way.
    const int n = round++;
    const std::string queue = fmt::format("q{}", n), task = fmt::format("t{}", n);
    AdmissionDecision expected = c.second;
    if (!expected.message.empty()) expected.message = fmt::format(fmt::runtime(expected.message), n);
    auto s = make_scheduler({}, {queue});
    if (c.queue_limit) s->set_queue_config(queue, QueueConfig{kOneToken, std::nullopt});
    TaskPolicy p;
    p.on_excess_drop = c.drop;
    if (c.task_limit) p.rate_limit = kOneToken;
    if (c.breaker_open) {
      CircuitBreakerConfig breaker;
      breaker.threshold = 1;
      p.circuit_breaker = breaker;
    }
    s->register_task(task, p);
    if (c.breaker_open) {
      ASSERT_TRUE(CircuitBreaker::record_failure(storage(), task, now_ms()));
    }
    Job j;
    j.queue = queue;
    j.task_name = task;
    auto first = s->check_rate_limit(j);
    ASSERT_TRUE(first) << first.error().message();
    if (!c.breaker_open) {
      EXPECT_EQ(*first, AdmissionDecision::allow());
    }
    auto second = s->check_rate_limit(j);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, expected);
    if (c.breaker_open) {
      // The breaker refused before the task bucket: its one token is unspent.
      auto token = storage().acquire_rate_token(task, kOneToken.capacity, kOneToken.refill_per_sec);
      ASSERT_TRUE(token);
      EXPECT_TRUE(*token);
    }
  }
}

TEST_P(AdmissionTest, QueueRefusalTakesNoTaskToken) {
  auto s = make_scheduler({}, {"q"});
  s->set_queue_config("q", QueueConfig{kOneToken, std::nullopt});
  TaskPolicy p;
  p.rate_limit = kOneToken;
  s->register_task("t", p);
  Job j;
  j.queue = "q";
  j.task_name = "t";
  ASSERT_EQ(*s->check_rate_limit(j), AdmissionDecision::allow());
  ASSERT_EQ(*s->check_rate_limit(j), AdmissionDecision::delay(1000));
  // The task bucket gave its token to the first job only.
  auto token = storage().acquire_rate_token("t", kOneToken.capacity, kOneToken.refill_per_sec);
  ASSERT_TRUE(token);
  EXPECT_FALSE(*token);
}

TEST_P(AdmissionTest, DeferredAndShedJobsInBothPassKinds) {
  for (std::size_t batch : {std::size_t{1}, std::size_t{2}}) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "batch " << batch << " drop " << drop);
      // A task of its own per round: the bucket of an earlier round is not in its way.
      const std::string task = fmt::format("task-{}-{}", batch, drop);
      SchedulerConfig cfg;
      cfg.batch_size = batch;
      auto s = make_scheduler(cfg);
      TaskPolicy p;
      p.rate_limit = kOneToken;
      p.on_excess_drop = drop;
      s->register_task(task, p);
      LogCapture logs;
      const auto first = enqueue(new_job("default", task, 1));
      const auto second = enqueue(new_job("default", task, 2));
      WorkerChannel ch(4);
      const std::int64_t before = now_ms();
      while (s->poll_once(ch)) {
      }
      const std::int64_t after = now_ms();
      ASSERT_EQ(ch.size(), 1u);
      EXPECT_EQ(ch.try_recv()->id, first.id);
      if (drop) {
        EXPECT_TRUE(logs.contains(fmt::format("rate-limit shed {} on queue 'default' (task '{}')", second.id, task)));
        auto dead = storage().dead_letters(10, 0, std::nullopt);
        ASSERT_TRUE(dead);
        bool found = false;
        for (const auto& e : *dead) {
          if (e.original_job_id != second.id) continue;
          found = true;
          EXPECT_EQ(e.metadata, R"({"shed":"rate_limit"})");
          EXPECT_TRUE(e.error && e.error->starts_with(fmt::format("rate_limit: task '{}'", task)));
        }
        EXPECT_TRUE(found);
        // The move took the claim of the batch pass with it.
        EXPECT_FALSE(holds_execution_claim(second.id));
      } else {
        auto back = job(second.id);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->status, JobStatus::Pending);
        EXPECT_EQ(back->retry_count, 0);
        EXPECT_GE(back->scheduled_at, before + 1000);
        EXPECT_LE(back->scheduled_at, after + 1500);
      }
      ASSERT_TRUE(s->handle_result(scheduler::result::Success{first.id, task, {}, 1, 0}));
      if (!drop) {
        ASSERT_TRUE(storage().cancel_job(second.id, std::nullopt));
      }
    }
  }
}

// A pass that fails after its claim puts every job it did not hand over back
// to Pending: none stays Running for the timeout duty, none spends an attempt.
TEST_P(AdmissionTest, AFailedCodelShedPutsTheWholeBatchBack) {
  // A Redis script keeps the writes it made before a failing command, and the
  // shed writes the dead letter after the job has left the live indexes: no
  // fault can fail it while the job is still there to be put back.
  if (is_redis()) GTEST_SKIP() << "no fault fails the Redis dead-letter write before it has moved the job";
  const std::int64_t T = 1'000'000'000'000;
  std::int64_t clock = T;
  SchedulerConfig cfg;
  cfg.batch_size = 4;
  auto s = make_scheduler(cfg);
  s->set_codel_config("default", CodelConfig{100, 1000});
  s->set_clock([&] { return clock; }, {});
  WorkerChannel ch(16);
  // Arm CoDel: one job above target sets first_above.
  enqueue(new_job("default", "task", T - 500));
  ASSERT_TRUE(s->poll_once(ch));
  clock = T + 1000;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(enqueue(new_job("default", "task", T - 400 + i)).id);
  break_inserts("dead_letter");
  LogCapture logs;
  EXPECT_FALSE(s->poll_once(ch));
  heal("dead_letter");
  EXPECT_TRUE(logs.contains("scheduler error: "));
  EXPECT_EQ(ch.size(), 1u);  // only the arming job
  for (const auto& id : ids) {
    auto back = job(id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, JobStatus::Pending) << id;
    EXPECT_EQ(back->retry_count, 0);
  }
  EXPECT_EQ(s->registry().in_flight(), 1u);
}

TEST_P(AdmissionTest, APolicyWhoseBreakerCannotBeRegisteredStillApplies) {
  const Fault fault{"circuit_breakers", redis_keys().key({"cb", storage::redis::length_prefixed("t")})};
  inject(fault);
  LogCapture logs;
  auto s = make_scheduler({}, {"q"});
  TaskPolicy p;
  CircuitBreakerConfig breaker;
  breaker.threshold = 3;
  p.circuit_breaker = breaker;
  p.rate_limit = kOneToken;
  s->register_task("t", p);
  heal(fault);
  EXPECT_EQ(logs.count("failed to register circuit breaker for t: "), 1u);
  Job j;
  j.queue = "q";
  j.task_name = "t";
  EXPECT_EQ(*s->check_rate_limit(j), AdmissionDecision::allow());
  EXPECT_EQ(*s->check_rate_limit(j), AdmissionDecision::delay(1000));
}

KESTAL_ALL_BACKENDS(AdmissionTest);

}  // namespace
}  // namespace kestal::testing
