// The cascades and bulk cancellations of Redis in bounded steps: however many
// jobs wait, no script call does more than a step's work; a cascade cut part
// way (the server lost between two steps) is finished by a call again and by
// the workers' maintenance, and the error says what was done; every job that
// a revocation selects ends as one of it, whatever the order in which its set
// is read; and bulk cancellations racing a worker never fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../core/src/storage/redis/cascades.hpp"
#include "assert_ok.hpp"
#include "kestal/common/clock.hpp"
#include "own_redis.hpp"
#include "redis_store_test.hpp"

namespace kestal::storage::redis {
namespace {

using testing::OwnRedis;

// The process's cascade settings for one test, put back as they were after it.
class Tuned {
 public:
  explicit Tuned(std::size_t step) : saved_(cascade_tuning()) { cascade_tuning().step = step; }
  ~Tuned() { cascade_tuning() = saved_; }
  Tuned(const Tuned&) = delete;
  Tuned& operator=(const Tuned&) = delete;

 private:
  CascadeTuning saved_;
};

NewJob request(std::string queue, std::string task, std::vector<std::string> deps = {}) {
  NewJob n;
  n.queue = std::move(queue);
  n.task_name = std::move(task);
  n.payload = Bytes{'p'};
  n.timeout_ms = 60000;
  n.depends_on = std::move(deps);
  return n;
}

Result<Job> put(RedisStorage& s, const NewJob& n) { return s.insert_job(n); }

// `n` jobs waiting on `root` in queue and task `tag`: half of them directly,
// each of the others behind one of those.
std::vector<Job> waiting_on(RedisStorage& s, const Job& root, int n, const std::string& tag) {
  std::vector<Job> out;
  for (int i = 0; i < n; ++i) {
    const std::string on = i < n / 2 ? root.id : out[static_cast<std::size_t>(i - n / 2)].id;
    auto j = put(s, request(tag, tag, {on}));
    EXPECT_TRUE(j) << j.error().message();
    if (!j) break;
    out.push_back(*j);
  }
  return out;
}

class RedisCascadeStepsTest : public RedisStoreTest {
 protected:
  std::int64_t cancelled_count(RedisStorage& s, testing::RawRedis& r) {
    return r.integer({"SCARD", s.keys().archived_status_set(JobStatus::Cancelled)});
  }
  Job find(RedisStorage& s, const std::string& id) {
    auto j = s.get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : Job{};
  }
  // No cascade is left in the store, nor any key of one.
  void expect_no_cascade(RedisStorage& s, testing::RawRedis& r) {
    EXPECT_EQ(r.integer({"ZCARD", s.keys().key({"cascades"})}), 0);
    EXPECT_TRUE(r.strings({"KEYS", s.keys().prefix() + "cascade:*"}).empty());
  }
  // Every job of `jobs` cancelled by the cascade from `root`, at its end.
  void expect_cascaded(RedisStorage& s, const std::vector<Job>& jobs, const Job& root, const std::string& reason) {
    const Job r = find(s, root.id);
    ASSERT_TRUE(r.completed_at);
    for (const auto& j : jobs) {
      const Job now = find(s, j.id);
      EXPECT_EQ(now.status, JobStatus::Cancelled) << j.id;
      EXPECT_EQ(now.error, reason + ": " + root.id) << j.id;
      EXPECT_EQ(now.completed_at, r.completed_at) << j.id;
    }
  }
};

// One way of ending a root that jobs wait on.
struct End {
  std::string name;
  std::string reason;
  bool root_runs;
  std::function<Result<void>(RedisStorage&, const Job& root, const Attempt&)> run;
};

std::vector<End> ends() {
  return {
      {"cancel_job", "dependency cancelled", false,
       [](RedisStorage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(bool done, s.cancel_job(r.id, std::nullopt));
         if (!done) return std::unexpected(CoreError::other("the root was not cancelled"));
         return {};
       }},
      {"dead_letter", "dependency failed", true,
       [](RedisStorage& s, const Job& r, const Attempt& a) {
         return s.fail_attempt(FailedAttempt{r.id, a.number, "final", ToDeadLetters{r, std::nullopt}}, std::nullopt, a);
       }},
      {"purge_queue", "dependency cancelled", false,
       [](RedisStorage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.purge_queue(r.queue));
         if (n != 1) return std::unexpected(CoreError::other("purged " + std::to_string(n)));
         return {};
       }},
      {"revoke_task", "dependency cancelled", false,
       [](RedisStorage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.revoke_task(r.task_name));
         if (n != 1) return std::unexpected(CoreError::other("revoked " + std::to_string(n)));
         return {};
       }},
      {"expire_pending_jobs", "dependency cancelled", false,
       [](RedisStorage& s, const Job&, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.expire_pending_jobs(now_ms()));
         if (n != 1) return std::unexpected(CoreError::other("expired " + std::to_string(n)));
         return {};
       }},
  };
}

TEST_F(RedisCascadeStepsTest, EveryEndCascadesInBoundedSteps) {
  constexpr std::size_t kStep = 7;
  constexpr int kWaiting = 80;
  Tuned tuned(kStep);
  for (const auto& end : ends()) {
    SCOPED_TRACE(end.name);
    NewJob r = request("r-" + end.name, "r-" + end.name);
    if (end.name == "expire_pending_jobs") r.expires_at = now_ms() - 1;
    ASSERT_OK_AND_ASSIGN(Job root, put(store(), r));
    const auto waiting = waiting_on(store(), root, kWaiting, "w-" + end.name);
    Attempt attempt;
    if (end.root_runs) {
      ASSERT_OK_AND_ASSIGN(auto claimed, store().claim_batch(std::vector<std::string>{root.queue}, now_ms(),
                                                             std::nullopt, 1, {}));
      ASSERT_EQ(claimed.size(), 1u);
      root = claimed[0];
      ASSERT_OK_AND_ASSIGN(auto epoch, store().claim_execution(root.id, "w1"));
      attempt = Attempt{"w1", root.retry_count, epoch};
    }

    // Between two steps another client reads how far the cascade has come:
    // no step cancels more than a step's work.
    const std::int64_t before = cancelled_count(store(), raw());
    std::vector<std::int64_t> seen;
    cascade_tuning().after_step = [&] { seen.push_back(cancelled_count(store(), raw())); };
    ASSERT_OK(end.run(store(), root, attempt));
    cascade_tuning().after_step = nullptr;

    expect_cascaded(store(), waiting, root, end.reason);
    ASSERT_FALSE(seen.empty()) << "the cascade ran in the call that ended its root";
    EXPECT_GE(seen.size(), kWaiting / kStep);
    // The first step follows the root's move, which gave the cascade a step of its own.
    EXPECT_LE(seen.front() - before, static_cast<std::int64_t>(2 * kStep + 1));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i] - seen[i - 1], static_cast<std::int64_t>(kStep));
    expect_no_cascade(store(), raw());
  }
}

TEST_F(RedisCascadeStepsTest, ARevocationAnswersTheSameWhateverTheOrderItsSetIsReadIn) {
  // A chain of jobs of one task, each waiting on the one before, too many for
  // one script call or one page of the set; and jobs of another task that
  // wait on the first of the chain.
  constexpr int kChain = 600;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::uint64_t> counts;
  for (const std::string round : {"a", "b"}) {
    SCOPED_TRACE(round);
    std::vector<Job> chain;
    for (int i = 0; i < kChain; ++i) {
      auto j = put(store(), request("q-" + round, "chain-" + round,
                                    chain.empty() ? std::vector<std::string>{} : std::vector{chain.back().id}));
      ASSERT_TRUE(j) << j.error().message();
      chain.push_back(*j);
    }
    std::vector<Job> outside;
    for (int i = 0; i < 3; ++i) {
      ASSERT_OK_AND_ASSIGN(Job o, put(store(), request("other", "other-" + round, {chain.front().id})));
      outside.push_back(o);
    }
    ASSERT_OK_AND_ASSIGN(auto n, store().revoke_task("chain-" + round));
    counts.push_back(n);
    std::vector<std::string> errors;
    for (const auto& j : chain) errors.push_back(find(store(), j.id).error.value_or("(none)"));
    texts.push_back(errors);
    EXPECT_EQ(n, static_cast<std::uint64_t>(kChain));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "revoked"), kChain);
    expect_cascaded(store(), outside, chain.front(), "dependency cancelled");
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_EQ(texts[0], texts[1]);
  expect_no_cascade(store(), raw());
}

TEST_F(RedisCascadeStepsTest, AClaimLeavesWhatItCannotCascadeToTheMaintenance) {
  // A job that expired before it ran is cancelled by the claim that meets it;
  // the claim gives its cascade one step, and the workers' maintenance does
  // the rest.
  NewJob r = request("expiring", "expiring");
  r.expires_at = now_ms() - 1;
  ASSERT_OK_AND_ASSIGN(Job root, put(store(), r));
  const auto waiting = waiting_on(store(), root, 700, "behind");
  ASSERT_OK_AND_ASSIGN(auto claimed, store().claim_batch(std::vector<std::string>{"expiring"}, now_ms(), std::nullopt,
                                                         1, {}));
  EXPECT_TRUE(claimed.empty());
  EXPECT_EQ(find(store(), root.id).error, "expired before execution");
  const std::int64_t after_claim = cancelled_count(store(), raw());
  EXPECT_GT(after_claim, 1);
  EXPECT_LT(after_claim, 701) << "the claim cancelled every waiting job itself";

  for (int pass = 0; pass < 20 && raw().integer({"ZCARD", keys().key({"cascades"})}) > 0; ++pass)
    ASSERT_OK(store().expire_pending_jobs(now_ms()));
  expect_cascaded(store(), waiting, root, "dependency cancelled");
  expect_no_cascade(store(), raw());
}

// On a server of the test's own, which the test may pause and configure.
class RedisOwnServerTest : public RedisCascadeStepsTest {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    KESTAL_REQUIRE_OWN_REDIS(server_);
    raw_ = std::make_unique<testing::RawRedis>(server_.url());
    ASSERT_TRUE(raw_->ok()) << raw_->error_text();
  }
  void TearDown() override { server_.resume(); }

  std::shared_ptr<RedisStorage> open(const std::string& prefix) {
    RedisOptions o;
    o.read_timeout = std::chrono::milliseconds(1000);
    auto s = RedisStorage::connect(server_.url(), prefix, o);
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  OwnRedis server_;
  std::unique_ptr<testing::RawRedis> raw_;
};

// A cascade or a purge cut part way by the loss of the server (paused past
// the store's read timeout between two steps).
TEST_F(RedisOwnServerTest, ACutCascadeSaysWhatItHadDoneAndIsFinishedLater) {
  constexpr std::size_t kStep = 5;
  struct Case {
    std::string name;
    std::string operation;
    int members;      // jobs of the purged queue, the first of which others wait on
    int pause_after;  // steps answered before the server is lost
    bool by_maintenance;
  };
  const std::vector<Case> cases = {
      {"cancel_job, then again", "cancel_job", 1, 2, false},
      {"cancel_job, then the maintenance", "cancel_job", 1, 2, true},
      {"purge_queue in its cascade, then again", "purge_queue", 20, 3, false},
      {"purge_queue between two calls of its moves, then again", "purge_queue", 300, 1, false},
      {"purge_queue in its cascade, then the maintenance", "purge_queue", 20, 3, true},
  };
  Tuned tuned(kStep);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open("cut" + std::to_string(round++) + ":");
    ASSERT_TRUE(s);
    std::vector<NewJob> batch(static_cast<std::size_t>(c.members), request("doomed", "doomed"));
    ASSERT_OK_AND_ASSIGN(auto members, s->enqueue_batch(batch));
    const Job& root = members.front();
    const auto waiting = waiting_on(*s, root, 40, "behind");

    int steps = 0;
    std::int64_t done_before_cut = 0;
    cascade_tuning().after_step = [&] {
      if (++steps != c.pause_after) return;
      done_before_cut = cancelled_count(*s, *raw_);
      server_.pause();
    };
    Result<std::uint64_t> first = std::unexpected(CoreError::other("not run"));
    if (c.operation == "cancel_job") {
      auto r = s->cancel_job(root.id, std::nullopt);
      if (r) first = *r ? 1u : 0u;
      else first = std::unexpected(r.error());
    } else {
      first = s->purge_queue("doomed");
    }
    cascade_tuning().after_step = nullptr;
    server_.resume();
    ASSERT_FALSE(first) << "the call did not see the server go";
    ASSERT_GT(done_before_cut, 0);
    EXPECT_NE(first.error().message().find(fmt::format(
                  "; {} had cancelled {} jobs before that; calling it again cancels the rest", c.operation,
                  done_before_cut)),
              std::string::npos)
        << first.error().message();

    if (c.by_maintenance) {
      // Past the lease of the caller that is gone.
      const std::int64_t later = now_ms() + cascade_tuning().lease.count() + 1000;
      for (int pass = 0; pass < 20 && raw_->integer({"ZCARD", s->keys().key({"cascades"})}) > 0; ++pass)
        ASSERT_OK(s->expire_pending_jobs(later));
    } else if (c.operation == "cancel_job") {
      ASSERT_OK_AND_ASSIGN(bool again, s->cancel_job(root.id, std::nullopt));
      EXPECT_FALSE(again) << "the job was no longer pending";
    } else {
      // The call sent as the server went may have run once it came back.
      ASSERT_OK_AND_ASSIGN(auto again, s->purge_queue("doomed"));
      EXPECT_LE(static_cast<std::int64_t>(again), std::max<std::int64_t>(c.members - done_before_cut, 0));
    }
    for (const auto& m : members) {
      const Job now = find(*s, m.id);
      EXPECT_EQ(now.status, JobStatus::Cancelled);
      if (c.operation == "purge_queue") {
        EXPECT_EQ(now.error, "purged");
      }
    }
    expect_cascaded(*s, waiting, root, "dependency cancelled");
    expect_no_cascade(*s, *raw_);
  }
}

// The server answers other clients "BUSY" once a script has run longer than
// its threshold: here 100 ms, which a step (a few ms) stays far below, on a
// busy machine too, and a cascade of thousands of jobs in one call does not.
TEST_F(RedisOwnServerTest, PurgesAndRevocationsRacingAWorkerNeverFail) {
  ASSERT_EQ(raw_->cmd({"CONFIG", "SET", "busy-reply-threshold", "100"}).text, "OK");
  Tuned tuned(50);
  auto main_store = open("race:");
  auto producer_store = open("race:");
  auto worker_store = open("race:");
  ASSERT_TRUE(main_store && producer_store && worker_store);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::mutex mu;
  std::vector<std::string> errors;
  const auto failed = [&](const CoreError& e) {
    ++failures;
    std::lock_guard lock(mu);
    errors.push_back(e.message());
  };

  // Another program: stores jobs of the purged queue, and of a queue of its
  // own, one at a time.
  std::thread producer([&] {
    while (!stop.load()) {
      for (const char* q : {"race", "other"})
        if (auto j = put(*producer_store, request(q, q)); !j) failed(j.error());
    }
  });
  // A worker: completes most jobs it claims, dead-letters some. (It leaves
  // alone the queue of the jobs waiting on the roots, whose claims would
  // spend their time setting aside jobs that wait.)
  std::thread worker([&] {
    int n = 0;
    while (!stop.load()) {
      auto got = worker_store->claim_batch(std::vector<std::string>{"race", "other"}, now_ms(),
                                           std::nullopt, 8, {});
      if (!got) {
        failed(got.error());
        continue;
      }
      for (const auto& j : *got) {
        Result<void> r = ++n % 3 == 0 ? worker_store->move_to_dead_letter(j, "boom", std::nullopt, false, std::nullopt)
                                      : worker_store->complete_job(j.id, std::nullopt, std::nullopt, std::nullopt);
        if (!r && r.error().kind() != CoreError::Kind::ClaimLost && r.error().kind() != CoreError::Kind::JobNotFound)
          failed(r.error());
      }
    }
  });
  // Rounds of a root (due later, so that the worker leaves it alone) with
  // thousands of jobs waiting on it, purged with its queue or revoked with its
  // task.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    NewJob r = request("race", "race-root");
    r.scheduled_at = now_ms() + 3'600'000;
    auto root = put(*main_store, r);
    if (!root) {
      failed(root.error());
      continue;
    }
    // 10,000 of them (one call of the old cascade held the server some 300
    // ms), in batches small enough to stay below the threshold themselves.
    for (int k = 0; k < 40; ++k)
      if (auto b = main_store->enqueue_batch(std::vector<NewJob>(250, request("race-w", "race-w", {root->id}))); !b)
        failed(b.error());
    auto n = round % 2 ? main_store->purge_queue("race") : main_store->revoke_task("race-root");
    if (!n) failed(n.error());
    EXPECT_TRUE(!n || *n >= 1);
  }
  stop = true;
  producer.join();
  worker.join();
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());

  // Whatever is left pending goes, and no cascade is left behind.
  for (const char* q : {"race", "race-w", "other"}) ASSERT_OK(main_store->purge_queue(q));
  EXPECT_EQ(raw_->integer({"SCARD", main_store->keys().status_set(JobStatus::Pending)}), 0);
  expect_no_cascade(*main_store, *raw_);
}

}  // namespace
}  // namespace kestal::storage::redis
