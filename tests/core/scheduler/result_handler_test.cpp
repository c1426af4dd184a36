// Result handling over a real store: the outcome table, the fence, the batch
// order and the errors that are not outcomes.
#include <fmt/format.h>

#include "kestal/storage/open.hpp"
#include "pg_relay.hpp"
#include "scheduler_fixture.hpp"

namespace kestal::testing {
namespace {

namespace r = scheduler::result;
namespace o = scheduler::outcome;
using scheduler::RateSpec;
using scheduler::TaskPolicy;

class ResultHandlerTest : public SchedulerTest {
 protected:
  // Enqueues a job and dispatches it through a poll pass: Running, claimed,
  // in flight.
  Job dispatched(Scheduler& s, NewJob j) {
    auto stored = enqueue(std::move(j));
    WorkerChannel ch(4);
    EXPECT_TRUE(s.poll_once(ch));
    auto got = ch.try_recv();
    EXPECT_TRUE(got);
    EXPECT_EQ(got ? got->id : "", stored.id);
    return got ? *got : stored;
  }
  Job dispatched(Scheduler& s) { return dispatched(s, new_job()); }
};

TEST_P(ResultHandlerTest, FailureOutcomes) {
  struct Case {
    const char* name;
    std::int32_t retry_count;
    std::int32_t max_retries;
    bool should_retry;
    bool budget_spent;
    bool retried;
  };
  const Case cases[] = {
      {"retried below max", 2, 3, true, false, true},
      {"dead at max", 3, 3, true, false, false},
      {"not retryable on first attempt", 0, 3, false, false, false},
      {"retry budget spent", 0, 3, true, true, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A queue and a task of its own per case: nothing of an earlier case
    // (a retried job, a budget bucket) is in its way.
    const std::string queue = fmt::format("q{}", round), task = fmt::format("task{}", round++);
    auto s = make_scheduler({}, {queue});
    if (c.budget_spent) {
      TaskPolicy p;
      p.retry_budget = RateSpec{0, 0};
      s->register_task(task, p);
    }
    LogCapture logs;
    auto j = dispatched(*s, new_job(queue, task));
    // The job runs at the attempt the result names.
    edit_job(j.id, [&](Job& d) { d.retry_count = c.retry_count; });
    s->register_in_flight(j.id, task, c.retry_count, *s->registry().find(j.id)->epoch);
    auto out = s->handle_result(r::Failure{j.id, task, "boom", c.retry_count, c.max_retries, 9, c.should_retry,
                                           false});
    ASSERT_TRUE(out) << out.error().message();
    auto errors = storage().get_job_errors(j.id, std::nullopt);
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0].attempt, c.retry_count);
    if (c.retried) {
      const auto* retrying = std::get_if<o::Retrying>(&*out);
      ASSERT_TRUE(retrying);
      EXPECT_EQ(*retrying, (o::Retrying{false, c.retry_count, 9, j.id, "boom", queue, task}));
      auto back = job(j.id);
      EXPECT_EQ(back->status, JobStatus::Pending);
      EXPECT_EQ(back->retry_count, c.retry_count + 1);
    } else {
      const auto* dead = std::get_if<o::Dead>(&*out);
      ASSERT_TRUE(dead);
      EXPECT_EQ(*dead, (o::Dead{false, 9, j.id, "boom", queue, task}));
      auto letters = storage().dead_letters(10, 0, std::nullopt);
      ASSERT_TRUE(letters);
      ASSERT_EQ(letters->size(), 1u);
      EXPECT_EQ((*letters)[0].original_job_id, j.id);
      if (c.budget_spent) {
        EXPECT_EQ((*letters)[0].metadata, "retry_budget_exhausted");
        EXPECT_TRUE(logs.contains(fmt::format("retry budget exhausted for {}; dead-lettering {}", task, j.id)));
      }
      ASSERT_TRUE(storage().delete_dead((*letters)[0].id, std::nullopt));
    }
  }
}

// A task's exception message may hold a NUL byte, which PostgreSQL text
// cannot: the failure is recorded on every store with each NUL written as
// \x00, and the attempt is ended (retried or dead-lettered), not left Running.
TEST_P(ResultHandlerTest, AFailureTextWithANulByteIsRecordedEscaped) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string error;
    std::string recorded;
    std::int32_t max_retries;
  };
  const Case cases[] = {
      {"retried", "bad\0tail"s, "bad\\x00tail", 3},
      {"dead-lettered", "\0x\0\0"s, "\\x00x\\x00\\x00", 0},
      {"without a NUL, as given", "a \\x00 b"s, "a \\x00 b", 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = fmt::format("q{}", round), task = fmt::format("task{}", round++);
    auto s = make_scheduler({}, {queue});
    auto j = dispatched(*s, new_job(queue, task));
    auto out = s->handle_result(r::Failure{j.id, task, c.error, 0, c.max_retries, 1, true, false});
    ASSERT_TRUE(out) << out.error().message();
    auto errors = storage().get_job_errors(j.id, std::nullopt);
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0].error, c.recorded);
    if (c.max_retries > 0) {
      const auto* retrying = std::get_if<o::Retrying>(&*out);
      ASSERT_TRUE(retrying);
      EXPECT_EQ(retrying->error, c.recorded);
      EXPECT_EQ(job(j.id)->status, JobStatus::Pending);
      continue;
    }
    const auto* dead = std::get_if<o::Dead>(&*out);
    ASSERT_TRUE(dead);
    EXPECT_EQ(dead->error, c.recorded);
    auto letters = storage().dead_letters(10, 0, std::nullopt);
    ASSERT_TRUE(letters);
    ASSERT_EQ(letters->size(), 1u);
    EXPECT_EQ((*letters)[0].error, c.recorded);
    ASSERT_TRUE(storage().delete_dead((*letters)[0].id, std::nullopt));
  }
}

TEST_P(ResultHandlerTest, RetryDelaysFollowThePolicy) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::int64_t>> delays;
    std::int32_t attempt;
    std::int64_t lo;
    std::int64_t hi;
  };
  const Case cases[] = {
      {"default backoff, attempt 0", std::nullopt, 0, 0, 1000},
      {"explicit first", std::vector<std::int64_t>{5000, 10000}, 0, 5000, 5000},
      {"explicit second", std::vector<std::int64_t>{5000, 10000}, 1, 10000, 10000},
      {"past the list", std::vector<std::int64_t>{5000, 10000}, 2, 0, 4000},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t fixed = 2'000'000'000'000;
    // A queue per case: the job an earlier case retried is never claimed here.
    const std::string queue = fmt::format("q{}", round++);
    auto s = make_scheduler({}, {queue});
    s->set_clock([&] { return fixed; }, {});
    TaskPolicy p;
    p.retry.delays = c.delays;
    s->register_task("task", p);
    auto j = dispatched(*s, new_job(queue, "task", 1));
    edit_job(j.id, [&](Job& d) { d.retry_count = c.attempt; });
    s->register_in_flight(j.id, "task", c.attempt, *s->registry().find(j.id)->epoch);
    auto out = s->handle_result(r::Failure{j.id, "task", "e", c.attempt, 10, 0, true, false});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(std::holds_alternative<o::Retrying>(*out));
    auto back = job(j.id);
    EXPECT_GE(back->scheduled_at, fixed + c.lo);
    EXPECT_LE(back->scheduled_at, fixed + c.hi);
  }
}

TEST_P(ResultHandlerTest, CancelledSleptAndCompleted) {
  auto s = make_scheduler();
  auto a = dispatched(*s);
  auto out = s->handle_result(r::Cancelled{a.id, "task", 3, 0});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(std::get<o::Cancelled>(*out), (o::Cancelled{3, a.id, "task", "default"}));
  EXPECT_EQ(status(a.id), JobStatus::Cancelled);

  // A Slept result is never fenced and changes nothing in storage.
  auto b = enqueue(new_job("default", "task", now_ms() + 3'600'000));  // not due: stays out of the next pass
  auto slept = s->handle_result(r::Slept{b.id, "task", 77, 4});
  ASSERT_TRUE(slept);
  EXPECT_EQ(std::get<o::Slept>(*slept), (o::Slept{77, 4, b.id, "task", "default"}));
  EXPECT_EQ(status(b.id), JobStatus::Pending);

  auto c = dispatched(*s);
  auto done = s->handle_result(r::Success{c.id, "task", Bytes{1, 2}, 5, 0});
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<o::Completed>(*done), (o::Completed{5, c.id, "task"}));
  auto stored = job(c.id);
  EXPECT_EQ(stored->status, JobStatus::Complete);
  EXPECT_EQ(stored->result, (Bytes{1, 2}));
}

TEST_P(ResultHandlerTest, AFailedCancellationMarkIsAnError) {
  auto s = make_scheduler();
  auto j = dispatched(*s);
  LogCapture logs;
  // The archive refuses the job on SQL; on Redis its document cannot be read.
  const Fault fault{"archived_jobs", redis_keys().job(j.id)};
  inject(fault);
  auto out = s->handle_result(r::Cancelled{j.id, "task", 3, 0});
  heal(fault);
  ASSERT_FALSE(out);
  EXPECT_TRUE(logs.contains(fmt::format("failed to mark job {} as cancelled: ", j.id)));
  EXPECT_EQ(status(j.id), JobStatus::Running);
}

TEST_P(ResultHandlerTest, BatchCompletesSuccessesAfterTheOtherResults) {
  auto s = make_scheduler();
  std::vector<Job> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(dispatched(*s, new_job("default", "task", i + 1)));
  std::vector<JobResult> batch = {
      r::Success{jobs[0].id, "task", {}, 1, 0},
      r::Failure{jobs[1].id, "task", "bad", 0, 0, 2, true, false},
      r::Success{jobs[2].id, "task", {}, 3, 0},
  };
  auto out = s->handle_results(std::move(batch));
  ASSERT_EQ(out.size(), 3u);
  for (const auto& x : out) ASSERT_TRUE(x) << x.error().message();
  EXPECT_TRUE(std::holds_alternative<o::Completed>(*out[0]));
  EXPECT_TRUE(std::holds_alternative<o::Dead>(*out[1]));
  EXPECT_TRUE(std::holds_alternative<o::Completed>(*out[2]));
  EXPECT_EQ(status(jobs[0].id), JobStatus::Complete);
  EXPECT_EQ(status(jobs[2].id), JobStatus::Complete);
  EXPECT_TRUE(s->is_idle());
}

TEST_P(ResultHandlerTest, ADuplicateResultIsFencedByTheEntryKeptInRecent) {
  auto s = make_scheduler();
  auto j = dispatched(*s);
  auto fail = r::Failure{j.id, "task", "e", 0, 3, 0, true, false};
  auto first = s->handle_result(fail);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<o::Retrying>(*first));
  LogCapture logs;
  auto again = s->handle_result(fail);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::get<o::Superseded>(*again).job_id, j.id);
  EXPECT_TRUE(logs.contains(fmt::format("dropping superseded result for job {} from attempt 0", j.id)));
  auto errors = storage().get_job_errors(j.id, std::nullopt);
  EXPECT_EQ(errors->size(), 1u);  // nothing written for the duplicate
  EXPECT_EQ(job(j.id)->retry_count, 1);
}

// A late answer of an attempt that was timed out and retried must neither
// complete nor retry the attempt that replaced it, even when that newer
// attempt runs on the same scheduler.
TEST_P(ResultHandlerTest, ALateResultOfAReplacedAttemptIsSuperseded) {
  auto s = make_scheduler();
  auto j = dispatched(*s, [&] {
    auto n = new_job();
    n.timeout_ms = 1;
    return n;
  }());
  // Attempt 0 begins, times out; the reap takes its claim over and retries it.
  s->mark_started(j.id);
  age_start(j.id, 60000);
  scheduler::PassCounters counters;
  // reap_interval 100: tick until the reap group runs.
  for (int i = 0; i < 100; ++i) s->maintenance_tick(counters);
  auto retried = job(j.id);
  ASSERT_TRUE(retried);
  ASSERT_EQ(retried->retry_count, 1);
  ASSERT_EQ(retried->status, JobStatus::Pending);

  // Attempt 1 is dispatched to this same scheduler.
  edit_job(j.id, [](Job& d) {
    d.scheduled_at = 0;
    d.timeout_ms = 60000;
  });
  WorkerChannel ch(4);
  ASSERT_TRUE(s->poll_once(ch));
  ASSERT_EQ(s->registry().find(j.id)->attempt, 1);

  for (const JobResult& late : {JobResult(r::Success{j.id, "task", {}, 1, 0}),
                                JobResult(r::Failure{j.id, "task", "late", 0, 3, 1, true, false})}) {
    auto out = s->handle_results({late});
    ASSERT_TRUE(out[0]) << out[0].error().message();
    EXPECT_TRUE(std::holds_alternative<o::Superseded>(*out[0]));
  }
  auto still = job(j.id);
  EXPECT_EQ(still->status, JobStatus::Running);
  EXPECT_EQ(still->retry_count, 1);
  // The newer attempt's bookkeeping is untouched, and its own answer counts.
  ASSERT_TRUE(s->registry().find(j.id));
  EXPECT_TRUE(s->leases()->lease_of(j.id));
  auto now_done = s->handle_result(r::Success{j.id, "task", {}, 1, 1});
  ASSERT_TRUE(now_done);
  EXPECT_TRUE(std::holds_alternative<o::Completed>(*now_done));
}

// Once its entry has left `recent`, a late result is judged by the attempt it
// carries, not handled blindly.
TEST_P(ResultHandlerTest, ALateResultAfterRecentForgotTheJobIsStillFenced) {
  auto s = make_scheduler();
  auto j = dispatched(*s);
  auto retried = s->handle_result(r::Failure{j.id, "task", "e", 0, 3, 0, true, false});
  ASSERT_TRUE(retried);
  ASSERT_TRUE(std::holds_alternative<o::Retrying>(*retried));
  for (std::size_t i = 0; i <= scheduler::InFlightRegistry::kRecentCapacity; ++i) {
    const auto id = "other-" + std::to_string(i);
    s->register_in_flight(id, "task", 0, i);
    s->take_in_flight(id);
  }
  ASSERT_FALSE(s->registry().find(j.id));
  // The retry is running elsewhere at attempt 1.
  edit_job(j.id, [](Job& d) { d.status = JobStatus::Running; });
  auto late = s->handle_results({r::Success{j.id, "task", {}, 1, 0}});
  ASSERT_TRUE(late[0]) << late[0].error().message();
  EXPECT_TRUE(std::holds_alternative<o::Superseded>(*late[0]));
  auto still = job(j.id);
  EXPECT_EQ(still->status, JobStatus::Running);
  EXPECT_EQ(still->retry_count, 1);
}

// A completion whose write meets a connection the server ends, on
// PostgreSQL: the result is kept and written again once the store answers,
// and a write that landed with its answer lost is settled by what the store
// holds. Either way the job ends Complete under the attempt that ran it, with
// no line calling the result superseded or failing it.
TEST_P(ResultHandlerTest, ACompletionMetByAnEndedSessionIsKeptAndSettled) {
  if (!is_postgres()) GTEST_SKIP() << "the SQLSTATE of a server ending a session, and its wire, are PostgreSQL's";
  struct Case {
    const char* name;
    // The first two inserts into the archive are answered 57P01
    // (admin_shutdown) by a trigger, the connection left open.
    bool shutdown_answers;
    // The answer to the batch's COMMIT is dropped after the server committed
    // it, and the connection cut.
    bool commit_answer_lost;
  };
  const Case cases[] = {
      {"57P01 answered to the first two writes", true, false},
      {"the COMMIT landed and its answer was lost", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PgRelay> relay;
    std::shared_ptr<Storage> through = storage_ptr();
    if (c.commit_answer_lost) {
      relay.emplace(postgres_db()->url());
      ASSERT_TRUE(relay->ok()) << postgres_db()->url();
      auto opened = storage::open_postgres(relay->url(), test_pool_options(db::postgres_pool_options(1)),
                                           postgres_db()->schema(), false);
      ASSERT_TRUE(opened) << opened.error().message();
      through = std::move(*opened);
    }
    auto s = std::make_unique<Scheduler>(through, std::vector<std::string>{"default"},
                                         SchedulerConfig{.max_in_flight = 64}, std::nullopt);
    s->set_worker_id(fmt::format("worker-{}", c.name));
    auto mono = std::chrono::steady_clock::now();
    s->set_clock({}, [&] { return mono; });
    const auto j = dispatched(*s);
    if (c.shutdown_answers)
      exec("", "CREATE SEQUENCE archive_faults; CREATE FUNCTION shut_archive() RETURNS trigger AS $$ BEGIN "
               "IF nextval('archive_faults') <= 2 THEN RAISE EXCEPTION 'terminating connection due to "
               "administrator command' USING ERRCODE = 'admin_shutdown'; END IF; RETURN NEW; END; $$ LANGUAGE "
               "plpgsql; CREATE TRIGGER shut_archive BEFORE INSERT ON archived_jobs FOR EACH ROW EXECUTE FUNCTION "
               "shut_archive();");
    if (relay) relay->arm(PgRelay::Cut::answer_of_commit(1));
    LogCapture logs;
    auto first = s->handle_results({r::Success{j.id, "task", Bytes{4}, 5, 0}});
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0]) << first[0].error().message();
    EXPECT_EQ(*first[0], JobOutcome(o::Kept{j.id}));
    EXPECT_TRUE(s->keeps_result_of(j.id));
    // Written again as each falls due: bounded, as every write is.
    std::vector<Result<JobOutcome>> settled;
    for (int round = 0; round < 10 && settled.empty(); ++round) {
      mono += std::chrono::seconds(4);
      settled = s->write_kept();
    }
    if (c.shutdown_answers) exec("", "DROP TRIGGER shut_archive ON archived_jobs; DROP FUNCTION shut_archive(); "
                                     "DROP SEQUENCE archive_faults;");
    ASSERT_EQ(settled.size(), 1u) << "the kept result was never settled";
    ASSERT_TRUE(settled[0]) << settled[0].error().message();
    EXPECT_EQ(*settled[0], JobOutcome(o::Completed{5, j.id, "task"}));
    EXPECT_EQ(s->kept_count(), 0u);
    const auto stored = job(j.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, JobStatus::Complete);
    EXPECT_EQ(stored->result, (Bytes{4}));
    EXPECT_FALSE(logs.contains("superseded"));
  }
}

KESTAL_ALL_BACKENDS(ResultHandlerTest);

}  // namespace
}  // namespace kestal::testing
