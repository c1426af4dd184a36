// The bulk cancellations and cascades of the SQL stores in bounded steps: what
// a call that stops part way says and leaves, and bulk cancellations racing
// one another and a worker's claims.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"
#include "forked_child.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/common/process_mark.hpp"
#include "kestal/db/postgres_connection.hpp"
#include "kestal/db/stop_check.hpp"
#include "kestal/storage/sql_common/bulk_steps.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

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
// orders. No call fails, every job ends once (claimed, purged or revoked), and
// the jobs waiting on them follow.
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
    const auto jobs = enqueue(kJobs, queue, task);
    // Jobs of another queue wait on some of them: the cascades run beside the
    // other call's batches and the claims.
    std::vector<NewJob> later(kJobs / 7);
    for (std::size_t i = 0; i < later.size(); ++i) {
      later[i].queue = "waiting";
      later[i].task_name = "waiting";
      later[i].depends_on = {jobs[i * 7].id};
    }
    auto waiting = storage().enqueue_batch(later);
    ASSERT_OK(waiting);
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
    // A job whose dependency was cancelled is cancelled too; one whose
    // dependency was claimed waits for it.
    for (std::size_t i = 0; i < waiting->size(); ++i) {
      auto dep = find(jobs[i * 7].id);
      auto j = find((*waiting)[i].id);
      ASSERT_TRUE(dep && j);
      EXPECT_EQ(j->status, dep->status == JobStatus::Cancelled ? JobStatus::Cancelled : JobStatus::Pending) << i;
    }
  }
}

// A root and the jobs waiting on it, level by level: `widths[0]` jobs wait on
// the root, each of the next level's on one of the level before.
struct Tree {
  Job root;
  std::vector<std::string> dependents;
};

class CascadeStepsTest : public BulkStepsTest {
 protected:
  Tree tree(const std::vector<std::size_t>& widths, const std::string& queue = "q") {
    Tree t;
    t.root = pending();
    std::vector<std::string> level{t.root.id};
    for (const std::size_t width : widths) {
      std::vector<NewJob> batch(width);
      for (std::size_t i = 0; i < width; ++i) {
        batch[i].queue = queue;
        batch[i].task_name = "t";
        batch[i].depends_on = {level[i % level.size()]};
      }
      auto jobs = storage().enqueue_batch(batch);
      EXPECT_TRUE(jobs) << jobs.error().message();
      if (!jobs) return t;
      level.clear();
      for (const auto& j : *jobs) {
        level.push_back(j.id);
        t.dependents.push_back(j.id);
      }
    }
    return t;
  }
  std::int64_t cancelled_by(const std::string& root) {
    return testing::count_rows(db(), "archived_jobs", "status = 5 AND error = 'dependency cancelled: " + root + "'");
  }
  void expect_all_cancelled(const Tree& t) {
    for (const auto& id : t.dependents) {
      auto j = find(id);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->status, JobStatus::Cancelled) << id;
      EXPECT_EQ(j->error, "dependency cancelled: " + t.root.id) << id;
    }
  }
};

// A cascade commits in steps that each take the step's whole bound (4 jobs
// here) across levels and roots, but the last: a cancelled job's cascade has
// its first step in the job's own end; a purge's, after its batches (of 4
// roots and of 2). Between two steps another handle on the store (as another
// program would) writes at once; when the call returns, the whole cascade is
// done.
TEST_P(CascadeStepsTest, ACascadeCommitsInStepsThatTakeTheirBoundAcrossLevelsAndRoots) {
  struct Case {
    std::string name;
    std::vector<std::size_t> widths;  // of the levels behind the root, or of each purged job's chain
    bool purge;
    std::vector<std::int64_t> want;  // jobs ended before each step, then in all
  };
  const std::vector<Case> cases{
      {"a tree", {5, 10, 10}, false, {4, 8, 12, 16, 20, 24, 25}},
      {"a chain", {1, 1, 1, 1, 1, 1, 1, 1, 1}, false, {4, 8, 9}},
      {"six purged jobs, each waited on by a chain of 2", {}, true, {0, 4, 8, 12}},
  };
  auto other = open_again();
  ASSERT_OK(other);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = "q-" + std::to_string(&c - cases.data());
    Tree t;
    std::vector<std::string> ended_by;  // the jobs whose cascades these are
    if (c.purge) {
      for (const auto& j : enqueue(6, queue, "t")) {
        NewJob first;
        first.queue = "w-" + queue;
        first.task_name = "w";
        first.depends_on = {j.id};
        auto a = storage().enqueue_batch(std::vector<NewJob>{first});
        ASSERT_OK(a);
        NewJob second = first;
        second.depends_on = {(*a)[0].id};
        auto b = storage().enqueue_batch(std::vector<NewJob>{second});
        ASSERT_OK(b);
        ended_by.push_back(j.id);
        t.dependents.push_back((*a)[0].id);
        t.dependents.push_back((*b)[0].id);
      }
    } else {
      t = tree(c.widths, queue);
      ended_by.push_back(t.root.id);
    }
    auto cascaded = [&] {
      std::int64_t n = 0;
      for (const auto& root : ended_by) n += cancelled_by(root);
      return n;
    };
    std::vector<std::int64_t> seen;
    std::vector<std::string> other_errors;
    {
      StepHooksFor hooks({.step_jobs = 4, .before_step = [&](std::string_view what) -> Result<void> {
                            if (what != "cascade") return {};
                            seen.push_back(cascaded());
                            NewJob n;
                            n.queue = "elsewhere";
                            n.task_name = "t";
                            if (auto r = (*other)->insert_job(n); !r) other_errors.push_back(r.error().message());
                            return {};
                          }});
      if (c.purge) {
        auto n = storage().purge_queue(queue);
        ASSERT_OK(n);
        EXPECT_EQ(*n, 6u);
      } else {
        auto done = storage().cancel_job(t.root.id, std::nullopt);
        ASSERT_OK(done);
        EXPECT_TRUE(*done);
      }
    }
    seen.push_back(cascaded());
    EXPECT_EQ(seen, c.want);
    EXPECT_EQ(other_errors, std::vector<std::string>{});
    for (std::size_t i = 0; i < t.dependents.size(); ++i) {
      auto j = find(t.dependents[i]);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->status, JobStatus::Cancelled);
      EXPECT_EQ(j->error, "dependency cancelled: " + ended_by[c.purge ? i / 2 : 0]);
    }
    EXPECT_EQ(testing::count_rows(db(), "job_cascades"), 0);
  }
}

// A cascade cut short (the store lost between two steps): the error says
// what was cancelled, and the rest is finished by the call again, or by the
// workers' maintenance (expire_pending_jobs), within a bound a pass (here a
// number of steps). A cascade that a live call holds is left to it.
TEST_P(CascadeStepsTest, ACascadeCutShortIsFinishedByACallAgainOrByMaintenance) {
  for (const std::string finisher : {"cancel_job", "maintenance"}) {
    SCOPED_TRACE(finisher);
    const Tree t = tree({10, 90}, "q-" + finisher);
    int steps = 0;
    {
      StepHooksFor hooks({.step_jobs = 2, .before_step = [&](std::string_view what) -> Result<void> {
                            if (what == "cascade" && ++steps == 3)
                              return std::unexpected(CoreError::storage("server closed the connection"));
                            return {};
                          }});
      auto cut = storage().cancel_job(t.root.id, std::nullopt);
      ASSERT_FALSE(cut);
      // The job, the 2 of the step in its end, and 2 steps of 2.
      EXPECT_EQ(cut.error().message(),
                "storage error: server closed the connection; cancel_job had cancelled 7 jobs before that; "
                "calling it again cancels the rest");
    }
    EXPECT_EQ(find(t.root.id)->status, JobStatus::Cancelled);
    EXPECT_EQ(cancelled_by(t.root.id), 6);
    // None of the jobs left waits to run: a job whose dependency was
    // cancelled is never claimed.
    const std::vector<std::string> queues{"q-" + finisher};
    auto claimed = storage().claim_batch(queues, now_ms(), std::nullopt, 100, {});
    ASSERT_OK(claimed);
    EXPECT_TRUE(claimed->empty());

    StepHooksFor hooks({.step_jobs = 2, .maintenance_steps = 30});
    if (finisher == "cancel_job") {
      auto again = storage().cancel_job(t.root.id, std::nullopt);
      ASSERT_OK(again);
      EXPECT_FALSE(*again) << "the job itself was cancelled before";
      expect_all_cancelled(t);
      continue;
    }
    // A live call's lease (this process's): not taken.
    exec("UPDATE job_cascades SET held_until = " + std::to_string(now_ms() + 60'000));
    ASSERT_OK(storage().expire_pending_jobs(now_ms()));
    EXPECT_EQ(cancelled_by(t.root.id), 6);
    // The lease ran out: taken, 30 steps of 2 jobs a pass (across the
    // levels), so the 94 jobs left take two passes.
    exec("UPDATE job_cascades SET held_until = 1");
    ASSERT_OK(storage().expire_pending_jobs(now_ms()));
    EXPECT_EQ(cancelled_by(t.root.id), 66);
    ASSERT_OK(storage().expire_pending_jobs(now_ms()));
    expect_all_cancelled(t);
    EXPECT_EQ(testing::count_rows(db(), "job_cascades", "1 = 1"), 0);
  }
}

// PostgreSQL: a job the cascade reaches while another transaction holds its
// row (an enqueue that names it, say) is passed over for the moment; the
// cascade goes on with the others and takes it once the row is let go.
TEST_P(CascadeStepsTest, ARowAnotherTransactionHoldsIsTakenOnceLetGo) {
  if (!is_postgres()) GTEST_SKIP() << "SQLite's write lock lets no other transaction hold a row";
  const Tree t = tree({12});
  const std::string held = t.dependents[5];
  auto holder = raw_conn();
  ASSERT_OK(holder);
  ASSERT_OK(holder->exec_script("BEGIN"));
  ASSERT_OK(holder->query(sql::Statement{"SELECT id FROM jobs WHERE id = '" + held + "' FOR SHARE", {}, false}));
  Result<bool> done = false;
  std::thread canceller([&] {
    StepHooksFor hooks({.step_jobs = 4});
    done = storage().cancel_job(t.root.id, std::nullopt);
  });
  // The others end while the row is held (bounded: about 10 s at most).
  bool others_ended = false;
  for (int i = 0; i < 2000 && !others_ended; ++i) {
    others_ended = cancelled_by(t.root.id) == 11;
    if (!others_ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_OK(holder->exec_script("COMMIT"));
  canceller.join();
  EXPECT_TRUE(others_ended) << "the cascade waited for the held row before ending the others";
  ASSERT_OK(done);
  EXPECT_TRUE(*done);
  expect_all_cancelled(t);
}

// The jobs of a bulk cancellation's set end with the set's text and are
// counted, even one that waits on another job of the set in an earlier batch;
// the jobs outside the set that wait on it end with the cascade's text. The
// same revocation over the same jobs answers the same twice.
TEST_P(CascadeStepsTest, AJobOfTheSetKeepsItsOwnTextWhateverItsBatch) {
  std::vector<std::uint64_t> counts;
  for (const std::string task : {"t1", "t2"}) {
    std::vector<NewJob> first(550);
    for (auto& n : first) {
      n.queue = "q";
      n.task_name = task;
    }
    auto jobs = storage().enqueue_batch(first);
    ASSERT_OK(jobs);
    std::vector<NewJob> second(50);
    for (std::size_t i = 0; i < second.size(); ++i) {
      second[i].queue = "q";
      second[i].task_name = i % 2 ? task : "other";
      second[i].depends_on = {(*jobs)[i].id};
    }
    auto waiting = storage().enqueue_batch(second);
    ASSERT_OK(waiting);
    auto n = storage().revoke_task(task);
    ASSERT_OK(n);
    counts.push_back(*n);
    for (std::size_t i = 0; i < second.size(); ++i) {
      auto j = find((*waiting)[i].id);
      ASSERT_TRUE(j);
      EXPECT_EQ(j->status, JobStatus::Cancelled);
      EXPECT_EQ(j->error, i % 2 ? std::string("revoked") : "dependency cancelled: " + (*jobs)[i].id) << i;
    }
  }
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{575, 575}));
}

// On SQLite a step holds the write lock, which every other writer waits for,
// and gives up on once no write has finished for the busy timeout. However
// slow a step's statements (here each job it takes costs 4 ms more, on a
// time share of 20 ms), one that held the lock longer than its share makes
// the next smaller, so that every step after the first of its kind ends
// within the share: 5 jobs. Purges, revocations and expiries alike, and the
// cascades after them. On PostgreSQL, whose steps hold their own rows only,
// a step takes what its count allows, however long it takes.
TEST_P(CascadeStepsTest, OnSqliteAStepEndsWithinItsTimeShareHoweverSlowItsStatements) {
  constexpr auto kPerJob = std::chrono::milliseconds(4);
  constexpr auto kShare = std::chrono::milliseconds(20);
  constexpr std::size_t kFit = 5;  // kShare / kPerJob
  constexpr std::size_t kJobs = 15;
  constexpr std::size_t kWaiting = 2;  // on each of them
  for (const auto& call : bulk_calls()) {
    SCOPED_TRACE(call.name);
    const auto jobs = enqueue(kJobs, "q", "t", 500);
    std::vector<NewJob> later(kJobs * kWaiting);
    for (std::size_t i = 0; i < later.size(); ++i) {
      later[i].queue = "waiting";
      later[i].task_name = "waiting";
      later[i].depends_on = {jobs[i / kWaiting].id};
    }
    auto waiting = storage().enqueue_batch(later);
    ASSERT_OK(waiting);
    std::map<std::string, std::vector<std::size_t>> steps;  // the jobs each step took, by its kind
    {
      StepHooksFor hooks({.step_share = kShare, .in_step = [&](std::string_view what, std::size_t n) {
                            steps[std::string(what)].push_back(n);
                            std::this_thread::sleep_for(kPerJob * static_cast<int>(n));
                          }});
      auto n = call.run(storage());
      ASSERT_OK(n);
      EXPECT_EQ(*n, kJobs);
      // The expiry gives the cascades a slice of the maintenance's time: the
      // next passes finish them.
      auto left = [&] {
        auto c = storage().count_pending_by_queue("waiting");
        return c ? *c : 0u;
      };
      for (int pass = 0; pass < 100 && call.name == "expire_pending_jobs" && left() > 0; ++pass)
        ASSERT_OK(storage().expire_pending_jobs(1000));
    }
    for (const auto& j : jobs) EXPECT_EQ(find(j.id)->error, call.text);
    for (std::size_t i = 0; i < waiting->size(); ++i)
      EXPECT_EQ(find((*waiting)[i].id)->error, "dependency cancelled: " + jobs[i / kWaiting].id) << i;
    for (const std::string kind : {"batch", "cascade"}) {
      SCOPED_TRACE(kind);
      const auto& took = steps[kind];
      ASSERT_FALSE(took.empty());
      if (is_postgres()) {
        EXPECT_EQ(took[0], kind == "batch" ? kJobs : kJobs * kWaiting);
        continue;
      }
      // A process's first step of a kind takes a fiftieth of the 500.
      EXPECT_LE(took[0], 10u);
      for (std::size_t i = 1; i < took.size(); ++i) EXPECT_LE(took[i], kFit) << "step " << i;
    }
  }
}

// ---- Who holds a cascade ------------------------------------------------

// A program of its own (a child of fork(), with a store of its own) that
// makes one call, with steps of 2 jobs, and stands still at the `nth` step
// hook named `what`, saying so through a pipe, until the test kills it.
class HeldCaller {
 public:
  HeldCaller(const std::function<Result<std::shared_ptr<Storage>>()>& open,
             const std::function<Result<std::uint64_t>(Storage&)>& call, const std::string& what, int nth)
      : held_(open_pipe()), child_([&]() -> std::string {
          ::close(held_[0]);
          auto s = open();
          if (!s) return "open: " + s.error().message();
          int seen = 0;
          sc::set_bulk_step_hooks({.step_jobs = 2, .before_step = [&](std::string_view w) -> Result<void> {
                                     if (w != what || ++seen != nth) return {};
                                     const char c = 'h';
                                     if (::write(held_[1], &c, 1) != 1) return {};
                                     std::this_thread::sleep_for(testing::ForkedChild::kLimit);
                                     return std::unexpected(CoreError::other("not killed"));
                                   }});
          auto r = call(**s);
          return r ? "the call ended before its hook" : r.error().message();
        }) {
    ::close(held_[1]);
  }
  ~HeldCaller() { ::close(held_[0]); }
  HeldCaller(const HeldCaller&) = delete;
  HeldCaller& operator=(const HeldCaller&) = delete;

  // Bounded: true once the child stands at its hook.
  bool wait_held() {
    pollfd p{held_[0], POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(testing::ForkedChild::kLimit);
    char c = 0;
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(held_[0], &c, 1) == 1;
  }
  // SIGKILL, by its pid; reaped.
  void kill() { child_.kill_now(); }

 private:
  static std::array<int, 2> open_pipe() {
    std::array<int, 2> fds{-1, -1};
    if (::pipe(fds.data()) != 0) fds = {-1, -1};
    return fds;
  }
  std::array<int, 2> held_;
  testing::ForkedChild child_;
};

class CascadeHolderTest : public CascadeStepsTest {
 protected:
  // `roots` jobs of queue `queue` and task `task`, past their expiry, each
  // waited on by a chain of 3 jobs of another queue and task; the chains'
  // jobs by root.
  std::map<std::string, std::vector<std::string>> chains(std::size_t roots, const std::string& queue,
                                                        const std::string& task) {
    std::map<std::string, std::vector<std::string>> out;
    const auto ends = enqueue(roots, queue, task, 500);
    std::vector<std::string> last;
    for (const auto& j : ends) last.push_back(j.id);
    for (int level = 0; level < 3; ++level) {
      std::vector<NewJob> batch(last.size());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        batch[i].queue = "w-" + queue;
        batch[i].task_name = "w";
        batch[i].depends_on = {last[i]};
      }
      auto jobs = storage().enqueue_batch(batch);
      EXPECT_TRUE(jobs) << jobs.error().message();
      if (!jobs) return out;
      for (std::size_t i = 0; i < jobs->size(); ++i) {
        last[i] = (*jobs)[i].id;
        out[ends[i].id].push_back(last[i]);
      }
    }
    return out;
  }
  std::int64_t cascade_rows() { return testing::count_rows(db(), "job_cascades"); }
  // PostgreSQL learns that a killed program's connections are closed when it
  // next reads them: waits (bounded) until no backend of a cascade's holder
  // is left.
  void wait_for_holders_gone() {
    if (!is_postgres()) return;
    const std::string where =
        "pid::text IN (SELECT split_part(holder, '/', 1) FROM job_cascades WHERE holder IS NOT NULL)";
    const auto end = std::chrono::steady_clock::now() + testing::ForkedChild::kLimit;
    while (testing::count_rows(db(), "pg_stat_activity", where) > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(testing::count_rows(db(), "pg_stat_activity", where), 0);
  }
  // Every job of the chains is Cancelled by its root's cascade.
  void expect_chains_cancelled(const std::map<std::string, std::vector<std::string>>& by_root) {
    for (const auto& [root, chain] : by_root)
      for (const auto& id : chain) {
        auto j = find(id);
        ASSERT_TRUE(j);
        EXPECT_EQ(j->status, JobStatus::Cancelled) << id;
        EXPECT_EQ(j->error, "dependency cancelled: " + root) << id;
      }
  }
};

// Each call that ends jobs whose cascades follow, in a program killed
// (SIGKILL) after it stored its first cascade: while the program stands
// still, the same call from another program leaves that cascade to it (its
// holder is alive); once it is killed, the call again takes the cascade at
// once, whatever its lease says, and returns with nothing left waiting and
// no cascade row.
TEST_P(CascadeHolderTest, ACallAgainFinishesWhatAKilledCallerLeftAndLeavesALiveCallersCascadeToIt) {
  struct Case {
    std::string name;
    std::string hook;  // the caller stands still at this hook
    int nth;
    std::function<Result<std::uint64_t>(Storage&, const std::string& root)> call;
  };
  auto counted = [](Result<bool> r) -> Result<std::uint64_t> {
    if (!r) return std::unexpected(r.error());
    return *r ? 1u : 0u;
  };
  const std::vector<Case> cases{
      // After the first batch, whose cascade is stored with it.
      {"purge_queue", "batch", 2, [](Storage& s, const std::string&) { return s.purge_queue("q-purge_queue"); }},
      {"revoke_task", "batch", 2, [](Storage& s, const std::string&) { return s.revoke_task("t-revoke_task"); }},
      {"expire_pending_jobs", "batch", 2,
       [](Storage& s, const std::string&) { return s.expire_pending_jobs(now_ms()); }},
      // After the job's end and the first step, stored with the cascade.
      {"cancel_job", "cascade", 1,
       [&](Storage& s, const std::string& root) { return counted(s.cancel_job(root, std::nullopt)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<std::string>> by_root;
    std::string root;
    if (c.name == "cancel_job") {
      const Tree t = tree({4, 8}, "q-" + c.name);
      root = t.root.id;
      by_root[root] = t.dependents;
    } else {
      by_root = chains(6, "q-" + c.name, "t-" + c.name);
    }
    HeldCaller caller([&] { return open_again(); }, [&](Storage& s) { return c.call(s, root); }, c.hook, c.nth);
    ASSERT_TRUE(caller.wait_held()) << "the caller never stood at its hook";
    ASSERT_GE(cascade_rows(), 1);
    // The roots the caller has ended: their chains are its cascade's.
    std::set<std::string> its_roots;
    for (const auto& [r, chain] : by_root)
      if (find(r)->status == JobStatus::Cancelled) its_roots.insert(r);
    ASSERT_FALSE(its_roots.empty());

    // A live caller's cascade: left to it.
    auto beside = c.call(storage(), root);
    ASSERT_OK(beside);
    EXPECT_EQ(*beside, c.name == "cancel_job" ? 0u : by_root.size() - its_roots.size());
    ASSERT_GE(cascade_rows(), 1);
    if (c.name == "cancel_job") {
      EXPECT_EQ(cancelled_by(root), 2) << "the step in the job's end, and no more";
    } else {
      for (const auto& r : its_roots)
        for (const auto& id : by_root[r]) EXPECT_EQ(find(id)->status, JobStatus::Pending) << id;
    }

    caller.kill();
    wait_for_holders_gone();
    auto again = c.call(storage(), root);
    ASSERT_OK(again);
    EXPECT_EQ(*again, 0u);
    expect_chains_cancelled(by_root);
    EXPECT_EQ(cascade_rows(), 0);
  }
}

// On PostgreSQL the backend of a program killed in the middle of a statement
// lives on until that statement ends: the cascade it held names a holder
// that is still connected, and its lease runs. A call again waits for that
// backend to end, then finishes the cascade before it returns: whether the
// holder names the client's process (ended), or none that this host can see
// (its backend then busy in one statement). Here the holder is a program
// that took the cascades over and left its backend in pg_sleep. A stop of
// the caller's (Ctrl-C) ends the wait, the backend still busy.
TEST_P(CascadeHolderTest, ACallAgainWaitsForTheBackendOfAClientThatHasGone) {
  if (!is_postgres()) GTEST_SKIP() << "a holder on SQLite is its process, which lets the lock go as it ends";
  struct Case {
    std::string name;
    bool names_client;
    std::string hook;  // the first call stops at its second such hook
    std::function<Result<std::uint64_t>(Storage&, const std::string& root)> call;
    bool stopped = false;  // the call again is stopped 100 ms in, the holder's backend busy for 2 s
  };
  // A stop asked once 100 ms have passed since the check was made.
  struct StopSoon : db::StopCheck {
    const std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    bool stop_requested() override { return std::chrono::steady_clock::now() >= at; }
  };
  auto counted = [](Result<bool> r) -> Result<std::uint64_t> {
    if (!r) return std::unexpected(r.error());
    return *r ? 1u : 0u;
  };
  const std::vector<Case> cases{
      {"cancel_job, its client named", true, "cascade",
       [&](Storage& s, const std::string& root) { return counted(s.cancel_job(root, std::nullopt)); }},
      {"cancel_job, no client seen", false, "cascade",
       [&](Storage& s, const std::string& root) { return counted(s.cancel_job(root, std::nullopt)); }},
      {"revoke_task, its client named", true, "batch",
       [](Storage& s, const std::string&) { return s.revoke_task("t-gone"); }},
      // Last: its holder's backend outlives it.
      {"cancel_job, stopped while it waits", true, "cascade",
       [&](Storage& s, const std::string& root) { return counted(s.cancel_job(root, std::nullopt)); }, true},
  };
  const std::string url = postgres_db()->url(), schema = postgres_db()->schema();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::vector<std::string>> by_root;
    std::string root;
    if (c.hook == "cascade") {
      const Tree t = tree({4, 8}, "q-gone");
      root = t.root.id;
      by_root[root] = t.dependents;
    } else {
      by_root = chains(6, "q-gone", "t-gone");
    }
    {
      int seen = 0;
      StepHooksFor hooks({.step_jobs = 2, .before_step = [&](std::string_view what) -> Result<void> {
                            if (what != c.hook || ++seen != 2) return {};
                            return std::unexpected(CoreError::other("stopped"));
                          }});
      ASSERT_FALSE(c.call(storage(), root)) << "the first call was not stopped part way";
    }
    ASSERT_GE(cascade_rows(), 1);
    // A program takes every cascade over, leaves its backend busy and ends.
    testing::ForkedChild holder([&]() -> std::string {
      auto pg = db::PostgresConnection::connect(url, std::chrono::seconds(30));
      if (!pg) return "connect: " + pg.error().message;
      const std::string client = c.names_client ? " || '/' || '" + this_process_mark() + "'" : "";
      const std::string take =
          "SET search_path TO " + db::quote_ident(schema) +
          "; UPDATE job_cascades SET lease = 'gone', held_until = " + std::to_string(now_ms() + 30'000) +
          ", holder = pg_backend_pid()::text || '/' || (SELECT floor(extract(epoch FROM backend_start) * "
          "1000000)::bigint::text FROM pg_stat_activity WHERE pid = pg_backend_pid())" + client;
      if (auto r = (*pg)->exec_script(take); !r) return "take: " + r.error().message;
      PGconn* raw = (*pg)->handle();
      const std::string sleep = c.stopped ? "SELECT pg_sleep(2)" : "SELECT pg_sleep(0.5)";
      if (PQsendQuery(raw, sleep.c_str()) != 1 || PQflush(raw) != 0) return "send failed";
      return "";  // ends without closing the connection
    });
    const auto ended = holder.wait();
    ASSERT_TRUE(ended.ok()) << ended.describe();
    const std::string busy =
        "state = 'active' AND query LIKE 'SELECT pg_sleep%' AND pid::text IN "
        "(SELECT split_part(holder, '/', 1) FROM job_cascades)";
    const auto end = std::chrono::steady_clock::now() + testing::ForkedChild::kLimit;
    while (testing::count_rows(db(), "pg_stat_activity", busy) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(testing::count_rows(db(), "pg_stat_activity", busy), 1) << "the holder's backend is not busy";

    if (c.stopped) {
      StopSoon stop;
      db::ScopedStopCheck scope(&stop);
      auto r = c.call(storage(), root);
      ASSERT_FALSE(r) << "the call did not wait";
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Interrupted) << r.error().message();
      EXPECT_EQ(testing::count_rows(db(), "pg_stat_activity", busy), 1) << "the wait ended with the backend";
      wait_for_holders_gone();
      continue;
    }
    ASSERT_OK(c.call(storage(), root));
    expect_chains_cancelled(by_root);
    EXPECT_EQ(cascade_rows(), 0);
  }
}

// A purge killed after its first batch leaves its cascade; a purge and a
// revocation over the same jobs then finish it at once, together: their
// counts add up to the jobs left, and every job waiting is cancelled once,
// with its own root's text.
TEST_P(CascadeHolderTest, TwoCallsFinishingAKilledCallersCascadeAtOnceAddUp) {
  const auto by_root = chains(8, "q", "t");
  {
    HeldCaller caller([&] { return open_again(); }, [](Storage& s) { return s.purge_queue("q"); }, "batch", 2);
    ASSERT_TRUE(caller.wait_held()) << "the caller never stood at its hook";
    caller.kill();
  }
  wait_for_holders_gone();
  std::size_t left = 0;
  for (const auto& [r, chain] : by_root) left += find(r)->status == JobStatus::Pending ? 1 : 0;
  ASSERT_EQ(left, 6u) << "the killed purge ended its first batch of 2";
  std::latch start(2);
  Result<std::uint64_t> purged = 0u, revoked = 0u;
  std::thread a([&] {
    start.arrive_and_wait();
    purged = storage().purge_queue("q");
  });
  std::thread b([&] {
    start.arrive_and_wait();
    revoked = storage().revoke_task("t");
  });
  a.join();
  b.join();
  ASSERT_OK(purged);
  ASSERT_OK(revoked);
  EXPECT_EQ(*purged + *revoked, left);
  expect_chains_cancelled(by_root);
  EXPECT_EQ(testing::count_rows(db(), "archived_jobs", "error LIKE 'dependency cancelled: %'"), 8 * 3);
  EXPECT_EQ(cascade_rows(), 0);
}

// A call whose cascade was taken from it (its lease ran out while it stood
// still) ends nothing more of it: its next step finds the row taken and it
// stops, while the call that took it over finishes the cascade.
TEST_P(CascadeHolderTest, ACallWhoseCascadeWasTakenOverStops) {
  const Tree t = tree({2, 6, 6});
  // 1: the first call stands still before its first step after the job's
  // end; 2: the second call stands still before its own first step.
  std::atomic<int> at{0};
  std::atomic<bool> go_first{false}, go_second{false};
  std::atomic<bool> first_started{false};
  std::thread::id first_thread;
  StepHooksFor hooks({.step_jobs = 2, .before_step = [&](std::string_view what) -> Result<void> {
                        if (what != "cascade") return {};
                        const bool first_call = first_started && std::this_thread::get_id() == first_thread;
                        int expected = first_call ? 0 : 1;
                        if (at.compare_exchange_strong(expected, expected + 1))
                          testing::wait_for_flag(first_call ? go_first : go_second);
                        return {};
                      }});
  Result<bool> first = false, second = true;
  std::thread a([&] {
    first_thread = std::this_thread::get_id();
    first_started = true;
    first = storage().cancel_job(t.root.id, std::nullopt);
  });
  auto wait_at = [&](int n) {
    const auto end = std::chrono::steady_clock::now() + testing::ForkedChild::kLimit;
    while (at.load() != n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return at.load() == n;
  };
  const bool first_stood = wait_at(1);
  // Its lease runs out; another call takes the cascade over.
  exec("UPDATE job_cascades SET held_until = 1");
  std::thread b([&] { second = storage().cancel_job(t.root.id, std::nullopt); });
  const bool second_stood = wait_at(2);
  const auto before = cancelled_by(t.root.id);
  go_first = true;
  a.join();
  EXPECT_TRUE(first_stood && second_stood);
  EXPECT_EQ(cancelled_by(t.root.id), before) << "the call whose cascade was taken went on beside the other";
  go_second = true;
  b.join();
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  expect_all_cancelled(t);
  EXPECT_EQ(testing::count_rows(db(), "job_cascades"), 0);
}

// The roots a cascade's row names come back as they were written, however
// their ids and namespaces read; a row that does not read is refused.
TEST(CascadeRoots, ComeBackAsWritten) {
  const std::vector<sc::CascadeRoot> roots = {
      {"a", std::nullopt}, {"b", std::string()}, {"12:x-", std::string("3:ns-")}, {"", std::string(":")}};
  auto back = sc::decode_cascade_roots(sc::encode_cascade_roots(roots));
  ASSERT_OK(back);
  ASSERT_EQ(back->size(), roots.size());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    EXPECT_EQ((*back)[i].id, roots[i].id) << i;
    EXPECT_EQ((*back)[i].ns, roots[i].ns) << i;
  }
  for (const std::string bad : {"1:a", "2:a-", "x:a-", "1:a5:ab", "1:a1"})
    EXPECT_FALSE(sc::decode_cascade_roots(bad)) << bad;
}

KESTAL_SQL_BACKENDS(BulkStepsTest);
KESTAL_SQL_BACKENDS(CascadeStepsTest);
KESTAL_SQL_BACKENDS(CascadeHolderTest);

}  // namespace
}  // namespace kestal
