// Maintenance duties over a real store, driven tick by tick.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "scheduler_fixture.hpp"
#include "kestal/scheduler/retention_store.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "../../../core/src/storage/redis/cascades.hpp"

namespace kestal::testing {
namespace {

using scheduler::PassCounters;

class MaintenanceTest : public SchedulerTest {
 protected:
  // Only the named group runs on a tick whose counter hits its period.
  static SchedulerConfig only(std::uint32_t reap, std::uint32_t periodic, std::uint32_t cleanup) {
    SchedulerConfig c;
    c.reap_interval = reap;
    c.periodic_interval = periodic;
    c.cleanup_interval = cleanup;
    c.dlq_auto_retry_interval = 0;
    return c;
  }
  // A Running job claimed by `owner`, started `age_ms` ago.
  Job running(const std::string& owner, std::int64_t timeout_ms, std::int64_t age_ms) {
    auto n = new_job();
    n.timeout_ms = timeout_ms;
    auto j = enqueue(n);
    auto got = storage().dequeue(std::vector<std::string>{"default"}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(got && *got);
    auto claim = storage().claim_execution(j.id, owner);
    EXPECT_TRUE(claim && *claim);
    age_start(j.id, age_ms);
    return j;
  }
  // A Running job that `s` handed to its pool (in flight under its claim),
  // started `age_ms` ago as storage sees it.
  Job held_by(Scheduler& s, std::int64_t timeout_ms, std::int64_t age_ms, std::int32_t max_retries = 3) {
    auto n = new_job();
    n.timeout_ms = timeout_ms;
    n.max_retries = max_retries;
    auto j = enqueue(n);
    auto got = storage().dequeue(std::vector<std::string>{"default"}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(got && *got);
    auto claim = storage().claim_execution(j.id, s.worker_id());
    EXPECT_TRUE(claim && *claim);
    s.register_in_flight(j.id, j.task_name, 0, static_cast<std::uint64_t>(**claim));
    age_start(j.id, age_ms);
    return j;
  }
  std::vector<std::string> errors_of(const std::string& id) {
    auto errors = storage().get_job_errors(id, std::nullopt);
    EXPECT_TRUE(errors) << errors.error().message();
    std::vector<std::string> out;
    if (errors)
      for (const auto& e : *errors) out.push_back(e.error);
    return out;
  }
};

TEST_P(MaintenanceTest, GroupsRunOnMultiplesOfTheirPeriod) {
  struct Case {
    std::uint32_t period;
    int first_run_tick;  // 0: never within 250 ticks
  };
  const Case cases[] = {{1, 1}, {100, 100}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.period);
    auto s = make_scheduler(only(0, c.period, 0));
    PassCounters counters;
    int first = 0;
    for (int tick = 1; tick <= 250 && first == 0; ++tick) {
      if (s->maintenance_tick(counters)) first = tick;  // true only when the periodic group listed
    }
    EXPECT_EQ(first, c.first_run_tick);
  }
  // Counters wrap.
  auto s = make_scheduler(only(0, 0, 0));
  PassCounters wrap{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
  s->maintenance_tick(wrap);
  EXPECT_EQ(wrap.reap, 0u);
  EXPECT_EQ(wrap.dlq, 0u);
}

TEST_P(MaintenanceTest, TimedOutJobsAreRetriedOnceEvenWithTwoReapers) {
  auto a = make_scheduler(only(1, 0, 0));
  auto b = make_scheduler(only(1, 0, 0));
  register_worker(a->worker_id());
  register_worker(b->worker_id());
  // One job of `a` that timed out, one without any claim, one of a live other
  // worker that is not ours to reap.
  const auto mine = running(a->worker_id(), 5000, 10000);
  auto n = new_job();
  n.timeout_ms = 5000;
  const auto stray = enqueue(n);
  ASSERT_TRUE(storage().dequeue(std::vector<std::string>{"default"}, now_ms(), std::nullopt, {}));
  age_start(stray.id, 10000);
  const auto fresh = running(a->worker_id(), 5000, 1000);

  PassCounters ca, cb;
  b->maintenance_tick(cb);
  // The job whose claim `a` holds is left to `a`; the unclaimed one went to
  // whoever claimed it first.
  EXPECT_EQ(status(mine.id), JobStatus::Running);
  EXPECT_EQ(job(stray.id)->retry_count, 1);
  a->maintenance_tick(ca);
  b->maintenance_tick(cb);
  for (const auto& id : {mine.id, stray.id}) {
    SCOPED_TRACE(id);
    auto j = job(id);
    EXPECT_EQ(j->status, JobStatus::Pending);
    EXPECT_EQ(j->retry_count, 1);
    auto errors = storage().get_job_errors(id, std::nullopt);
    ASSERT_TRUE(errors);
    ASSERT_EQ(errors->size(), 1u);  // one reaper handled it
    EXPECT_EQ((*errors)[0].error, "job timed out after 5000ms");
  }
  EXPECT_EQ(status(fresh.id), JobStatus::Running);
}

// A job's clock starts when a runner takes it: one held here and not begun
// is never reaped, however old its stored start; one begun is, but only once
// its deadline is a margin behind, so a runner finishing at the deadline wins.
TEST_P(MaintenanceTest, TheReaperTimesOnlyAttemptsThatBeganAndLeavesAMargin) {
  auto s = make_scheduler(only(1, 0, 0));
  register_worker(s->worker_id());
  const auto waiting = held_by(*s, 5000, 60000);
  const auto begun = held_by(*s, 5000, 60000);
  s->mark_started(begun.id);
  const auto at_deadline = held_by(*s, 5000, 6000);
  s->mark_started(at_deadline.id);
  PassCounters c;
  s->maintenance_tick(c);
  EXPECT_EQ(status(waiting.id), JobStatus::Running);
  EXPECT_TRUE(errors_of(waiting.id).empty());
  EXPECT_EQ(status(at_deadline.id), JobStatus::Running) << "within the margin after its deadline";
  EXPECT_EQ(status(begun.id), JobStatus::Pending);
  EXPECT_EQ(job(begun.id)->retry_count, 1);
  EXPECT_EQ(errors_of(begun.id), std::vector<std::string>{"job timed out after 5000ms"});
}

// The end of a run settles what it still holds: an unstarted job goes back
// uncharged; one cut short fails saying so, then its policy decides.
TEST_P(MaintenanceTest, SettlingGivesBackUnstartedJobsAndFailsThoseCutShort) {
  auto s = make_scheduler(only(0, 0, 0));
  const std::string stopped = fmt::format("worker {} stopped during the attempt", s->worker_id());
  const auto unstarted = held_by(*s, 60000, 0);
  const auto retried = held_by(*s, 60000, 0, 3);
  const auto last_try = held_by(*s, 60000, 0, 0);
  s->mark_started(retried.id);
  s->mark_started(last_try.id);
  // An answered job is not in flight any more and is left alone.
  const auto answered = held_by(*s, 60000, 0);
  ASSERT_TRUE(s->take_in_flight(answered.id));

  auto settled = s->settle_held();
  EXPECT_EQ(settled.handed_back, 1u);
  EXPECT_EQ(settled.failed_writes, 0u);
  ASSERT_EQ(settled.cut_short.size(), 2u);
  for (const auto& o : settled.cut_short) EXPECT_TRUE(o) << o.error().message();
  EXPECT_TRUE(s->is_idle());

  auto u = job(unstarted.id);
  EXPECT_EQ(u->status, JobStatus::Pending);
  EXPECT_EQ(u->retry_count, 0);
  EXPECT_TRUE(errors_of(unstarted.id).empty());
  auto reclaimed = storage().claim_execution(unstarted.id, "next-worker");
  ASSERT_TRUE(reclaimed);
  EXPECT_TRUE(*reclaimed) << "its claim was released";

  auto r = job(retried.id);
  EXPECT_EQ(r->status, JobStatus::Pending);
  EXPECT_EQ(r->retry_count, 1);
  EXPECT_EQ(errors_of(retried.id), std::vector<std::string>{stopped});

  EXPECT_EQ(status(last_try.id), JobStatus::Dead);
  EXPECT_EQ(errors_of(last_try.id), std::vector<std::string>{stopped});
  EXPECT_EQ(status(answered.id), JobStatus::Running);
}

// The hand-back a run makes when it ends without settling (Ctrl-C): only the
// jobs not begun go back, uncharged; those begun stay Running and held; and a
// runner can no longer begin a job given back.
TEST_P(MaintenanceTest, HandingBackLeavesBegunJobsAndRefusesALateBeginning) {
  auto s = make_scheduler(only(0, 0, 0));
  const auto begun = held_by(*s, 60000, 0);
  ASSERT_TRUE(s->mark_started(begun.id));
  const auto waiting = held_by(*s, 60000, 0);
  const auto other = held_by(*s, 60000, 0);

  auto back = s->hand_back_unstarted();
  EXPECT_EQ(back.handed_back, 2u);
  EXPECT_EQ(back.kept_elsewhere, 0u);
  EXPECT_TRUE(back.refused.empty());
  for (const auto& id : {waiting.id, other.id}) {
    SCOPED_TRACE(id);
    auto j = job(id);
    EXPECT_EQ(j->status, JobStatus::Pending);
    EXPECT_EQ(j->retry_count, 0);
    EXPECT_TRUE(errors_of(id).empty());
    EXPECT_FALSE(s->mark_started(id)) << "given back: no runner may begin it";
  }
  EXPECT_EQ(status(begun.id), JobStatus::Running);
  EXPECT_TRUE(s->registry().holds(begun.id));
  EXPECT_EQ(s->registry().in_flight(), 1u);
}

// A job cut short that the store will not fail (it is away, or refuses the
// write) is left to the reaper, Running, and the warning names it, the
// worker and the cause; the other held jobs are settled all the same.
TEST_P(MaintenanceTest, SettlingAJobTheStoreWillNotFailLeavesItToTheReaperAndSaysSo) {
  auto s = make_scheduler(only(0, 0, 0));
  const auto refused = held_by(*s, 60000, 0, 3);
  s->mark_started(refused.id);
  const auto unstarted = held_by(*s, 60000, 0);
  LogCapture logs;
  // On SQL its retry's error row is refused; on Redis its document cannot be read.
  const Fault fault{"job_errors", redis_keys().job(refused.id)};
  inject(fault);
  auto settled = s->settle_held();
  heal(fault);
  EXPECT_EQ(settled.failed_writes, 1u);
  EXPECT_TRUE(settled.cut_short.empty());
  EXPECT_EQ(settled.handed_back, 1u);
  EXPECT_EQ(logs.count(fmt::format("warn [kestal] job {} was cut short by the stop of worker {}, which could not "
                                   "fail it; it is left to the reaper: ",
                                   refused.id, s->worker_id())),
            1u);
  EXPECT_EQ(status(refused.id), JobStatus::Running);
  EXPECT_TRUE(errors_of(refused.id).empty());
  EXPECT_EQ(status(unstarted.id), JobStatus::Pending);
}

// A worker is dead 30 s after its last heartbeat. The live one's beat is 20 s
// old, well short of that however slowly a loaded machine runs the test.
TEST_P(MaintenanceTest, OrphansOfDeadWorkersAreReclaimedAndRetried) {
  auto s = make_scheduler(only(1, 0, 0));
  register_worker("alive", 20000);
  register_worker("gone", 31000);
  const auto of_dead = running("gone", 600000, 0);
  const auto of_live = running("alive", 600000, 0);
  const auto own = running(s->worker_id(), 600000, 0);
  PassCounters c;
  s->maintenance_tick(c);
  auto j = job(of_dead.id);
  EXPECT_EQ(j->status, JobStatus::Pending);
  EXPECT_EQ(j->retry_count, 1);
  auto errors = storage().get_job_errors(of_dead.id, std::nullopt);
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ((*errors)[0].error, "worker gone died; recovering in-flight job");
  EXPECT_EQ(status(of_live.id), JobStatus::Running);
  EXPECT_EQ(status(own.id), JobStatus::Running);
}

// A cascade left part way by a call cut short is finished by the passes that
// follow the reap that found it, at the speed of its steps: not a bounded
// number of steps at each reap, far apart. The cascade a purge or a
// revocation leaves carries the call's set: a job of the queue (the task)
// that it reaches ends "purged" ("revoked"), as the call would have written,
// and only the others end "dependency cancelled: <id>".
TEST_P(MaintenanceTest, ACutCascadeIsFinishedByThePassesAfterTheReapThatFoundIt) {
  constexpr std::uint32_t kReap = 1000;
  enum class Call { CancelJob, PurgeQueue, RevokeTask };
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"cancel_job", Call::CancelJob},
      {"purge_queue", Call::PurgeQueue},
      {"revoke_task", Call::RevokeTask},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(round++);
    // Small steps, so that a cascade takes many (more than the old bound of
    // a reap); put back afterwards.
    struct SmallSteps {
      storage::redis::CascadeTuning saved = storage::redis::cascade_tuning();
      SmallSteps() { storage::redis::cascade_tuning().step = 10; }
      ~SmallSteps() {
        storage::redis::cascade_tuning() = saved;
        storage::sql_common::set_bulk_step_hooks({});
      }
    } small;
    // Each job and the error it must end with once the maintenance is done.
    std::vector<std::pair<Job, std::string>> expected;
    // The jobs the maintenance must end.
    std::function<std::size_t()> left;
    if (c.call == Call::CancelJob) {
      const int waiting = is_redis() ? 3000 : 200;
      auto r = new_job("cut" + tag, "root");
      r.expires_at = now_ms() - 1;
      const Job root = enqueue(r);
      for (int i = 0; i < waiting; ++i) {
        auto n = new_job("behind" + tag, "behind");
        n.depends_on = {root.id};
        expected.emplace_back(enqueue(n), "dependency cancelled: " + root.id);
      }
      if (is_redis()) {
        // A claim that meets the expired root cancels it and gives its cascade
        // one step; the rest is the maintenance's at once.
        auto claimed = storage().claim_batch(std::vector<std::string>{"cut" + tag}, now_ms(), std::nullopt, 1, {});
        ASSERT_TRUE(claimed) << claimed.error().message();
        ASSERT_TRUE(claimed->empty());
      } else {
        // The store lost after the second step of the root's cancellation.
        int steps = 0;
        storage::sql_common::set_bulk_step_hooks(
            {2, [&](std::string_view what) -> Result<void> {
               if (what == "cascade" && ++steps == 2) return std::unexpected(CoreError::storage("the store went away"));
               return {};
             }});
        ASSERT_FALSE(storage().cancel_job(root.id, std::nullopt));
        storage::sql_common::set_bulk_step_hooks({2, {}});
      }
      left = [&, tag] { return storage().count_pending_by_queue("behind" + tag).value_or(1); };
    } else {
      // Roots of the queue "cut" and the task "doomed", each waited on by a
      // job of the call's set and by one of neither; the call is cut once it
      // has ended a root while a job of its set waiting on it is Pending.
      const bool purge = c.call == Call::PurgeQueue;
      const std::string queue = "cut" + tag, task = "doomed" + tag, other_queue = "behind" + tag;
      const std::string text = purge ? "purged" : "revoked";
      struct Root {
        Job root, of_set, other;
      };
      std::vector<Root> roots;
      // Enough that the order a Redis set is read in puts a root before its
      // dependent for one of them at least (all but certainly).
      for (int i = 0; i < 20; ++i) roots.push_back({enqueue(new_job(queue, task)), {}, {}});
      for (auto& r : roots) {
        auto of_set = purge ? new_job(queue, "behind") : new_job(other_queue, task);
        of_set.depends_on = {r.root.id};
        r.of_set = enqueue(of_set);
        auto other = new_job(other_queue, "behind");
        other.depends_on = {r.root.id};
        r.other = enqueue(other);
      }
      // True once a root is ended and a job of the set waiting on it is not.
      const auto cut_now = [&] {
        for (const auto& r : roots)
          if (status(r.root.id) == JobStatus::Cancelled && status(r.of_set.id) == JobStatus::Pending) return true;
        return false;
      };
      std::vector<std::string> broken;
      if (is_redis()) {
        // A call of moves a job; once cut, every job of the set still Pending
        // is unreadable, so that the call's next move fails. Its cascade is
        // the maintenance's at once.
        storage::redis::cascade_tuning().bulk_moves = 1;
        storage::redis::cascade_tuning().lease = std::chrono::milliseconds(0);
        storage::redis::cascade_tuning().after_step = [&] {
          if (!broken.empty() || !cut_now()) return;
          for (const auto& r : roots)
            for (const Job* j : {&r.root, &r.of_set})
              if (status(j->id) == JobStatus::Pending) broken.push_back(redis_keys().job(j->id));
          for (const auto& key : broken) inject(Fault{"", key});
        };
      } else {
        // The store lost before a batch of the call's.
        storage::sql_common::set_bulk_step_hooks({2, [&](std::string_view what) -> Result<void> {
                                                    if (what == "batch" && cut_now())
                                                      return std::unexpected(CoreError::storage("the store went away"));
                                                    return {};
                                                  }});
      }
      auto called = purge ? storage().purge_queue(queue) : storage().revoke_task(task);
      storage::redis::cascade_tuning().after_step = nullptr;
      for (const auto& key : broken) heal(Fault{"", key});
      storage::sql_common::set_bulk_step_hooks({2, {}});
      ASSERT_FALSE(called) << "the call was not cut";
      std::vector<std::string> reached;
      for (const auto& r : roots) {
        auto root = job(r.root.id);
        ASSERT_TRUE(root);
        if (root->status != JobStatus::Cancelled) continue;
        EXPECT_EQ(root->error, text);
        expected.emplace_back(r.of_set, text);
        expected.emplace_back(r.other, "dependency cancelled: " + r.root.id);
        for (const Job* j : {&r.of_set, &r.other})
          if (status(j->id) == JobStatus::Pending) reached.push_back(j->id);
      }
      ASSERT_TRUE(std::any_of(expected.begin(), expected.end(),
                              [&](const auto& e) {
                                return e.second == text && status(e.first.id) == JobStatus::Pending;
                              }))
          << "no job of the set was left to the maintenance";
      left = [&, reached] {
        return static_cast<std::size_t>(std::count_if(reached.begin(), reached.end(), [&](const std::string& id) {
          return status(id) == JobStatus::Pending;
        }));
      };
    }
    ASSERT_GT(left(), 0u) << "nothing was left to the maintenance";

    auto s = make_scheduler(only(kReap, 0, 0));
    PassCounters counters{kReap - 1, 0, 0, 0};  // the first tick reaps, the next reap is kReap ticks later
    std::uint32_t ticks = 0;
    while (ticks < kReap - 1 && left() > 0) {
      s->maintenance_tick(counters);
      ++ticks;
    }
    EXPECT_LT(ticks, kReap - 1) << "the cascade waited for the next reap";
    for (const auto& [j, error] : expected) {
      auto now = job(j.id);
      ASSERT_TRUE(now) << j.id;
      EXPECT_EQ(now->status, JobStatus::Cancelled) << j.id;
      EXPECT_EQ(now->error, error) << j.id;
    }
  }
}

TEST_P(MaintenanceTest, APeriodicRunIsEnqueuedOnceByTwoSchedulers) {
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "report";
  e.cron_expr = "0 0 * * * *";
  e.queue = "default";
  e.enabled = true;
  e.next_run = now_ms() - 1000;
  ASSERT_TRUE(storage().register_periodic(e));
  auto a = make_scheduler(only(0, 1, 0));
  auto b = make_scheduler(only(0, 1, 0));
  PassCounters ca, cb;
  // Both read the entry as due in the same moment.
  const std::int64_t t = now_ms();
  a->set_clock([t] { return t; }, {});
  b->set_clock([t] { return t + 1; }, {});
  EXPECT_TRUE(a->maintenance_tick(ca));
  EXPECT_TRUE(b->maintenance_tick(cb));
  auto listed = storage().list_jobs(std::nullopt, std::nullopt, std::string("report"), 10, 0, std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].unique_key, fmt::format("periodic:nightly:{}", e.next_run));
  EXPECT_TRUE((*listed)[0].payload.empty());
  auto entries = storage().list_periodic();
  ASSERT_TRUE(entries);
  EXPECT_GT((*entries)[0].next_run, t);
}

// A run whose schedule cannot move on is not enqueued: otherwise the entry
// stays due and every periodic group would add another job.
TEST_P(MaintenanceTest, APeriodicRunThatCannotAdvanceIsNotEnqueued) {
  // On Redis the update writes the schedule's document before its due set;
  // a fault on either key hides the schedule from the due read as well, so
  // no schedule can be due and fail to advance.
  if (is_redis()) GTEST_SKIP() << "no fault fails the Redis schedule update alone";
  PeriodicEntry bad;
  bad.name = "bad";
  bad.task_name = "report";
  bad.cron_expr = "not a cron expression";
  bad.queue = "default";
  bad.enabled = true;
  bad.next_run = now_ms() - 1000;
  ASSERT_TRUE(storage().register_periodic(bad));
  PeriodicEntry stuck = bad;
  stuck.name = "stuck";
  stuck.cron_expr = "0 0 * * * *";
  ASSERT_TRUE(storage().register_periodic(stuck));
  // Schedule updates fail: the stuck entry cannot be advanced either.
  exec("CREATE TRIGGER no_schedule BEFORE UPDATE ON periodic_tasks BEGIN SELECT RAISE(FAIL, 'injected fault'); END;",
       "CREATE FUNCTION no_schedule() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected fault'; END; $$ "
       "LANGUAGE plpgsql; CREATE TRIGGER no_schedule BEFORE UPDATE ON periodic_tasks FOR EACH ROW EXECUTE FUNCTION "
       "no_schedule();");
  LogCapture logs;
  auto s = make_scheduler(only(0, 1, 0));
  PassCounters c;
  std::int64_t clock = now_ms();
  s->set_clock([&] { return clock; }, {});
  for (int i = 0; i < 3; ++i) {
    ++clock;  // a new millisecond each time
    EXPECT_TRUE(s->maintenance_tick(c));
  }
  auto listed = storage().list_jobs(std::nullopt, std::nullopt, std::string("report"), 10, 0, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(logs.count("failed to compute next run for 'bad': "), 3u);
  EXPECT_EQ(logs.count("failed to update schedule for 'stuck': "), 3u);

  exec("DROP TRIGGER no_schedule;", "DROP TRIGGER no_schedule ON periodic_tasks; DROP FUNCTION no_schedule();");
  EXPECT_TRUE(s->maintenance_tick(c));
  listed = storage().list_jobs(std::nullopt, std::nullopt, std::string("report"), 10, 0, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// On a Redis that another program shares, a key of another type may sit
// where the schedules go. The periodic pass writes nothing over it, serves
// the schedules it can still read, and says which key holds what: once a
// minute per key, however many passes meet it.
TEST_P(MaintenanceTest, APeriodicKeyOfAnotherTypeIsNamedOnceAMinuteAndLeftAlone) {
  if (!is_redis()) GTEST_SKIP() << "only a Redis store holds keys of other types";
  const auto keys = redis_keys();
  const auto doc = [&](std::string_view name) { return keys.key({"periodic", storage::redis::length_prefixed(name)}); };
  const std::string due = keys.key({"periodic", "due"});
  struct Planted {
    std::string key;
    std::vector<std::string> command;  // leaves a key of another type at `key`
    std::string type;
  };
  struct Case {
    const char* name;
    std::vector<Planted> planted;
    std::size_t jobs_per_pass;  // of the one schedule left readable
  };
  const Case cases[] = {
      {"two schedules' documents",
       {{doc("broken"), {"HSET", doc("broken"), "f", "x"}, "hash"},
        {doc("odd"), {"RPUSH", doc("odd"), "x"}, "list"}},
       1},
      {"the set of due schedules", {{due, {"HSET", due, "f", "x"}, "hash"}}, 0},
  };
  auto& raw = redis_space()->raw();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& k : raw.strings({"KEYS", keys.key({"periodic", "*"})})) raw.cmd({"DEL", k});
    std::int64_t wall = now_ms() / 1000 * 1000;
    auto mono = std::chrono::steady_clock::now();
    for (const char* name : {"broken", "odd", "healthy"}) {
      PeriodicEntry e;
      e.name = name;
      e.task_name = std::string("every-second-") + c.name;
      e.cron_expr = "* * * * * *";
      e.queue = "default";
      e.enabled = true;
      e.next_run = wall - 1000;
      ASSERT_TRUE(storage().register_periodic(e));
    }
    for (const auto& p : c.planted) {
      raw.cmd({"DEL", p.key});
      raw.cmd(p.command);
    }
    const auto contents = [&] {
      std::vector<std::string> out;
      for (const auto& p : c.planted) {
        out.push_back(raw.cmd({"TYPE", p.key}).text);
        const auto values =
            p.type == "hash" ? raw.strings({"HGETALL", p.key}) : raw.strings({"LRANGE", p.key, "0", "-1"});
        out.insert(out.end(), values.begin(), values.end());
      }
      return out;
    };
    const auto before = contents();
    LogCapture logs;
    auto s = make_scheduler(only(0, 1, 0));
    s->set_clock([&] { return wall; }, [&] { return mono; });
    const auto named = [&](const Planted& p) {
      return logs.count(fmt::format("error periodic check error: redis error: key \"{}\" holds a {} where", p.key,
                                    p.type));
    };
    PassCounters counters;
    // Passes a second apart on the wall clock (the readable schedule is due
    // at each), all within a minute of the first.
    const auto start = mono;
    for (const int ms : {0, 11'800, 23'600, 35'400, 47'200, 59'999}) {
      mono = start + std::chrono::milliseconds(ms);
      EXPECT_EQ(s->maintenance_tick(counters), c.jobs_per_pass > 0);
      wall += 1000;
    }
    for (const auto& p : c.planted) EXPECT_EQ(named(p), 1u) << p.key;
    // A minute after the first notice, the next pass names each key again.
    mono = start + std::chrono::milliseconds(60'000);
    s->maintenance_tick(counters);
    for (const auto& p : c.planted) EXPECT_EQ(named(p), 2u) << p.key;
    EXPECT_EQ(logs.count("periodic check error"), 2 * c.planted.size());
    EXPECT_EQ(contents(), before);
    auto jobs = storage().list_jobs(std::nullopt, std::nullopt, std::string("every-second-") + c.name, 100, 0,
                                    std::nullopt);
    ASSERT_TRUE(jobs) << jobs.error().message();
    EXPECT_EQ(jobs->size(), 7 * c.jobs_per_pass);
  }
}

TEST_P(MaintenanceTest, RetentionRunsOnTheLockHolderAndPublishes) {
  LogCapture logs;
  auto leader = make_scheduler(only(0, 0, 1));
  auto other = make_scheduler(only(0, 0, 1));
  PassCounters c1, c2;
  leader->maintenance_tick(c1);
  other->maintenance_tick(c2);
  leader->maintenance_tick(c1);
  // The banner once, from the leader only.
  EXPECT_EQ(logs.count("retention is ON by default for namespace 'default'"), 1u);
  auto doc = scheduler::read_effective(storage(), std::nullopt);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(*doc);
  auto parsed = scheduler::EffectiveRetention::deserialize(**doc);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->enabled);
  EXPECT_TRUE(parsed->defaulted);
  EXPECT_EQ(parsed->namespace_, "default");
  EXPECT_EQ(parsed->windows, scheduler::default_retention());
  EXPECT_FALSE(logs.contains("auto-cleanup: purged"));  // nothing to delete
}

TEST_P(MaintenanceTest, RetentionPurgesByTheConfiguredWindows) {
  SchedulerConfig cfg = only(0, 0, 1);
  cfg.retention = scheduler::RetentionConfig{0, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto s = make_scheduler(cfg, {"default"}, std::string("ns1"));
  auto n = new_job();
  n.namespace_ = "ns1";
  const auto j = enqueue(n);
  WorkerChannel ch(2);
  ASSERT_TRUE(s->poll_once(ch));
  ASSERT_TRUE(s->handle_result(scheduler::result::Success{j.id, "task", {}, 1, 0}));
  ASSERT_EQ(status(j.id), JobStatus::Complete);
  LogCapture logs;
  s->set_clock([] { return now_ms() + 1000; }, {});
  PassCounters c;
  s->maintenance_tick(c);
  EXPECT_TRUE(logs.contains("auto-cleanup: purged 1 completed, 0 dead, 0 errors, 0 metrics, 0 logs, 0 topic messages"));
  EXPECT_FALSE(logs.contains("retention is ON by default"));
  EXPECT_FALSE(job(j.id));
  auto doc = scheduler::read_effective(storage(), std::string("ns1"));
  ASSERT_TRUE(doc && *doc);
  EXPECT_NE((*doc)->find(R"("enabled":true,"defaulted":false,"namespace":"ns1")"), std::string::npos);
  EXPECT_NE((*doc)->find(R"("windows":{"archived_jobs_ttl_ms":0,"dead_letter_ttl_ms":null)"), std::string::npos);
}

TEST_P(MaintenanceTest, RetentionDocumentsReadAndDryRun) {
  // Unparseable and partial documents.
  ASSERT_TRUE(storage().set_setting("retention:effective:ns", R"({"enabled":true})"));
  LogCapture logs;
  auto bad = scheduler::read_effective(storage(), std::string("ns"));
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  EXPECT_TRUE(logs.contains("published retention document for ns is unparseable: "));
  ASSERT_TRUE(storage().set_setting(
      "retention:effective:ns",
      R"({"enabled":true,"defaulted":false,"namespace":"ns","reported_at":5,"windows":{"dead_letter_ttl_ms":9},"x":1})"));
  auto partial = scheduler::read_effective(storage(), std::string("ns"));
  ASSERT_TRUE(partial && *partial);
  EXPECT_EQ(**partial,
            R"({"enabled":true,"defaulted":false,"namespace":"ns","reported_at":5,"windows":{"archived_jobs_ttl_ms":null,)"
            R"("dead_letter_ttl_ms":9,"task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null}})");
  auto none = scheduler::read_effective(storage(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto report = scheduler::dry_run(storage(), scheduler::RetentionConfig{}, std::nullopt, std::nullopt, 1000);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(*report,
            R"({"enabled":false,"defaulted":false,"namespace":"default","reference_time":1000,"windows":)"
            R"({"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,"task_metrics_ttl_ms":null,)"
            R"("job_errors_ttl_ms":null},"counts":{"archived_jobs":0,"dead_letter":0,"task_logs":0,"task_metrics":0,)"
            R"("job_errors":0},"total":0})");
  auto defaults = scheduler::dry_run(storage(), std::nullopt, std::nullopt, std::string("n"), INT64_MIN + 5);
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_NE(defaults->find(R"("enabled":true,"defaulted":true,"namespace":"n")"), std::string::npos);
  EXPECT_NE(defaults->find(R"("task_logs_ttl_ms":259200000)"), std::string::npos);
}

TEST_P(MaintenanceTest, DeadLetterAutoRetrySkipsShedEntries) {
  SchedulerConfig cfg = only(0, 0, 0);
  cfg.dlq_auto_retry_interval = 1;
  cfg.dlq_auto_retry_delay_ms = 0;
  auto s = make_scheduler(cfg);
  const auto failed = running(s->worker_id(), 60000, 0);
  auto fj = job(failed.id);
  ASSERT_TRUE(storage().move_to_dead_letter(*fj, "boom", std::nullopt, false, std::nullopt));
  const auto shed = running(s->worker_id(), 60000, 0);
  auto sj = job(shed.id);
  ASSERT_TRUE(storage().move_to_dead_letter(*sj, "codel: sojourn 1ms exceeded target 0ms under sustained overload",
                                            std::string(R"({"codel":true})"), true, std::nullopt));
  LogCapture logs;
  PassCounters c;
  s->set_clock([] { return now_ms() + 10; }, {});
  s->maintenance_tick(c);
  EXPECT_TRUE(logs.contains("dlq auto-retry: retried 1 entries"));
  auto left = storage().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].original_job_id, shed.id);
  // Without a delay the group never runs.
  SchedulerConfig off = only(0, 0, 0);
  off.dlq_auto_retry_interval = 1;
  auto quiet = make_scheduler(off);
  LogCapture logs2;
  PassCounters c2;
  for (int i = 0; i < 3; ++i) quiet->maintenance_tick(c2);
  EXPECT_FALSE(logs2.contains("dlq auto-retry"));
}

// The automatic retry rewrites a job's metadata each round: the numbers a
// caller put there come back as written, and the count beside them is read,
// so the retries stop at their maximum.
TEST_P(MaintenanceTest, DeadLetterAutoRetryKeepsMetadataNumbersAndStopsAtItsMaximum) {
  SchedulerConfig cfg = only(0, 0, 0);
  cfg.dlq_auto_retry_interval = 1;
  cfg.dlq_auto_retry_delay_ms = 0;
  cfg.dlq_auto_retry_max = 2;
  auto s = make_scheduler(cfg);
  s->set_clock([] { return now_ms() + 10; }, {});
  const std::string numbers = R"("id":340282366920938463463374607431768211455,"n":1e400,"tiny":1e-400)";
  NewJob n = new_job();
  n.metadata = "{" + numbers + "}";
  const Job first = enqueue(n);
  std::vector<std::string> seen;
  for (int round = 0; round < 4; ++round) {
    auto got = storage().dequeue(std::vector<std::string>{"default"}, now_ms(), std::nullopt, {});
    ASSERT_TRUE(got) << got.error().message();
    if (!*got) break;
    seen.push_back((*got)->metadata.value_or("<none>"));
    ASSERT_TRUE(storage().move_to_dead_letter(**got, "boom", std::nullopt, false, std::nullopt));
    PassCounters c;
    s->maintenance_tick(c);
  }
  const auto retried = [&](int count) {
    return fmt::format(R"({{"__dlq_retry_count":{},"__origin_job_id":"{}",{}}})", count, first.id, numbers);
  };
  EXPECT_EQ(seen, (std::vector<std::string>{"{" + numbers + "}", retried(1), retried(2)}));
  auto left = storage().dead_letters(10, 0, std::nullopt);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].dlq_retry_count, 2);
}

KESTAL_ALL_BACKENDS(MaintenanceTest);

}  // namespace
}  // namespace kestal::testing
