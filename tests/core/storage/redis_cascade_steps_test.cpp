// The cascades and bulk cancellations of Redis in bounded steps: however many
// jobs wait, no script call does more than a step's work; a cascade cut part
// way (the server lost between two steps, or restarted from its files) is
// finished by a call again and by the workers' maintenance, and the error
// says what was done; a call killed part way is finished by the same call
// again, and two callers finishing one cut cascade at once share its work;
// every job that a revocation selects ends as one of it, whatever the order
// in which its set is read; and bulk cancellations racing a worker never
// fail.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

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
#include "forked_child.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/db/stop_check.hpp"
#include "own_redis.hpp"
#include "redis_store_test.hpp"
#include "thread_wait.hpp"

namespace kestal::storage::redis {
namespace {

using testing::OwnRedis;

// The time a maintenance pass gives cut cascades here.
constexpr std::chrono::milliseconds kSlice{50};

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

// A call whose caller is killed part way: what it selects, and the jobs
// waiting on those.
struct KilledCall {
  std::string name;
  std::string error;  // the text of the jobs it selects
  // The jobs it selects, `members` of them (of queue and task `tag`).
  std::function<NewJob(const std::string& tag)> member;
  int members;
  int waiting_each;  // jobs waiting on each of them
  // The call, answering how many jobs it cancelled itself (cancel_job: 1 or 0).
  std::function<Result<std::uint64_t>(RedisStorage&, const std::string& tag, const std::vector<Job>&)> call;
};

std::vector<KilledCall> killed_calls() {
  const auto plain = [](const std::string& tag) { return request(tag, tag); };
  const auto expired = [](const std::string& tag) {
    NewJob n = request(tag, tag);
    n.expires_at = now_ms() - 1;
    return n;
  };
  return {
      {"purge_queue", "purged", plain, 60, 2,
       [](RedisStorage& s, const std::string& tag, const std::vector<Job>&) { return s.purge_queue(tag); }},
      {"revoke_task", "revoked", plain, 60, 2,
       [](RedisStorage& s, const std::string& tag, const std::vector<Job>&) { return s.revoke_task(tag); }},
      {"expire_pending_jobs", "expired", expired, 60, 2,
       [](RedisStorage& s, const std::string&, const std::vector<Job>&) { return s.expire_pending_jobs(now_ms()); }},
      {"cancel_job", "", plain, 1, 120,
       [](RedisStorage& s, const std::string&, const std::vector<Job>& m) -> Result<std::uint64_t> {
         KESTAL_TRY_ASSIGN(bool done, s.cancel_job(m.front().id, std::nullopt));
         return done ? 1u : 0u;
       }},
  };
}

class RedisKilledCallerTest : public RedisCascadeStepsTest {
 protected:
  // The members of `c` (tag `tag`) and the jobs waiting on each, by member.
  struct Setup {
    std::vector<Job> members;
    std::vector<std::vector<Job>> waiting;
  };
  Setup set_up(const KilledCall& c, const std::string& tag) {
    Setup out;
    for (int i = 0; i < c.members; ++i) {
      auto m = put(store(), c.member(tag));
      EXPECT_TRUE(m) << m.error().message();
      if (!m) return out;
      out.members.push_back(*m);
      std::vector<Job> behind;
      for (int k = 0; k < c.waiting_each; ++k) {
        auto w = put(store(), request("w-" + tag, "w-" + tag, {m->id}));
        EXPECT_TRUE(w) << w.error().message();
        if (w) behind.push_back(*w);
      }
      out.waiting.push_back(std::move(behind));
    }
    return out;
  }

  // Makes the call in a child of fork(), killed (SIGKILL, by its pid) once
  // the call has made its first step: its cascade's keys are in the store
  // then. Answers whether the child got that far.
  bool kill_after_first_step(const KilledCall& c, const std::string& tag, const std::vector<Job>& members) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    const std::string url = space_.url(), prefix = space_.prefix();
    testing::ForkedChild child([&]() -> std::string {
      ::close(fds[0]);
      auto s = RedisStorage::connect(url, prefix);
      if (!s) return "no store: " + s.error().message();
      cascade_tuning().after_step = [&] {
        const char b = 's';
        if (::write(fds[1], &b, 1) != 1) ::_exit(4);
        // Killed here; should the test not do it, ended all the same.
        for (int i = 0; i < 600; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::_exit(3);
      };
      auto r = c.call(**s, tag, members);
      return r ? "the call ended before its first step" : r.error().message();
    });
    ::close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    const bool stepped = ::poll(&p, 1, static_cast<int>(testing::ForkedChild::kLimit.count() * 1000)) == 1;
    child.kill_now();
    ::close(fds[0]);
    return stepped;
  }

  // Every job of `s` ended by the call (its own text) or by the cascade from
  // its member; no cascade left.
  void expect_finished(const KilledCall& c, const Setup& s) {
    for (std::size_t i = 0; i < s.members.size(); ++i) {
      const Job m = find(store(), s.members[i].id);
      EXPECT_EQ(m.status, JobStatus::Cancelled) << m.id;
      if (!c.error.empty()) {
        EXPECT_EQ(m.error, c.error) << m.id;
      }
      expect_cascaded(store(), s.waiting[i], s.members[i], "dependency cancelled");
    }
    expect_no_cascade(store(), raw());
  }
  std::int64_t live_in(const std::string& queue) { return raw().integer({"SCARD", keys().by_queue(queue)}); }
};

// Each of the four calls, killed after its first cascade key was stored,
// then called again: before it returns, nothing is left waiting and no
// cascade is left, and it counts the jobs it cancelled itself.
TEST_F(RedisKilledCallerTest, ACallAgainFinishesWhatAKilledCallerLeft) {
  Tuned tuned(5);
  for (const auto& c : killed_calls()) {
    SCOPED_TRACE(c.name);
    const std::string tag = "k-" + c.name;
    const Setup s = set_up(c, tag);
    ASSERT_EQ(s.members.size(), static_cast<std::size_t>(c.members));
    ASSERT_TRUE(kill_after_first_step(c, tag, s.members)) << "the call made no step";
    ASSERT_EQ(raw().integer({"ZCARD", keys().key({"cascades"})}), 1) << "no cascade was stored";
    const std::int64_t members_left = live_in(tag);
    ASSERT_GT(live_in("w-" + tag), 0) << "the killed call finished its cascade";

    ASSERT_OK_AND_ASSIGN(auto again, c.call(store(), tag, s.members));
    // cancel_job finds its job ended already: not pending, answered false.
    EXPECT_EQ(static_cast<std::int64_t>(again), c.name == "cancel_job" ? 0 : members_left);
    expect_finished(c, s);
  }
}

// Two callers finish one cut cascade at once: each step is one script call,
// so no job is cancelled twice, and what their answers count adds up to what
// was left at the kill.
TEST_F(RedisKilledCallerTest, TwoCallersFinishingOneCutCascadeShareItsWork) {
  Tuned tuned(3);
  struct Case {
    const char* name;
    KilledCall killed;
    // One caller's share: the jobs it counts as cancelled.
    std::function<Result<std::uint64_t>(RedisStorage&, const std::string& tag, const std::vector<Job>&)> finish;
    bool counts_members;  // what the shares add up to: the members left, else the waiting jobs
  };
  const auto calls = killed_calls();
  const auto maintenance = [this](RedisStorage& s, const std::string&, const std::vector<Job>&) -> Result<std::uint64_t> {
    // Passes, past the lease of the caller that is gone, until no cascade is
    // left.
    testing::RawRedis look(space_.url());
    std::uint64_t cancelled = 0;
    for (int pass = 0; pass < 10'000 && look.integer({"ZCARD", s.keys().key({"cascades"})}) > 0; ++pass) {
      const std::int64_t later = now_ms() + cascade_tuning().lease.count() + 60'000 + pass;
      KESTAL_TRY_ASSIGN(auto done, s.finish_cut_cascades(later, std::chrono::milliseconds(2)));
      cancelled += done.cancelled;
    }
    return cancelled;
  };
  const std::vector<Case> cases = {
      {"two purge_queue calls again", calls[0], calls[0].call, true},
      {"two maintenance passes", calls[3], maintenance, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::string("two-") + c.killed.name;
    KilledCall killed = c.killed;
    if (killed.members > 1) killed.members = 200;  // many calls of moves, most left at the kill
    else killed.waiting_each = 400;
    const Setup s = set_up(killed, tag);
    ASSERT_TRUE(kill_after_first_step(killed, tag, s.members)) << "the call made no step";
    const std::int64_t left = c.counts_members ? live_in(tag) : live_in("w-" + tag);
    ASSERT_GT(left, 0);

    std::vector<std::shared_ptr<RedisStorage>> stores = {open_again(), open_again()};
    std::vector<Result<std::uint64_t>> shares(2, std::unexpected(CoreError::other("not run")));
    std::atomic<int> ready{0};
    {
      std::vector<std::thread> callers;
      for (std::size_t i = 0; i < 2; ++i)
        callers.emplace_back([&, i] {
          ++ready;
          for (int spin = 0; ready.load() < 2 && spin < 1'000'000; ++spin) std::this_thread::yield();
          shares[i] = c.finish(*stores[i], tag, s.members);
        });
      for (auto& t : callers) t.join();
    }
    ASSERT_OK(shares[0]);
    ASSERT_OK(shares[1]);
    EXPECT_EQ(static_cast<std::int64_t>(*shares[0] + *shares[1]), left);
    expect_finished(killed, s);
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
    ASSERT_OK(store().finish_cut_cascades(now_ms() + 1, kSlice));
  expect_cascaded(store(), waiting, root, "dependency cancelled");
  expect_no_cascade(store(), raw());
}

// A cascade cut part way (its caller stopped after a step, as one killed
// there would be), then the server killed and started again from what it
// kept on disk: the RDB file of a SAVE, or an append-only file synced at
// every write. A server that loads a set lays it out anew, so where the read
// of the root's dependents stood means nothing to it. The cascade is
// finished whole all the same, by a call again or by the maintenance once
// the caller's lease has run out: every job that waited is cancelled, and no
// cascade is left.
TEST_F(RedisCascadeStepsTest, ACascadeCutByAServerRestartIsFinishedWhole) {
  // Read from the root's set in several pages (SSCAN).
  constexpr int kWaiting = 300;
  std::signal(SIGPIPE, SIG_IGN);
  Tuned tuned(5);
  struct StopAfterAStep : db::StopCheck {
    std::atomic<bool> stop{false};
    bool stop_requested() override { return stop.load(); }
  };
  struct Case {
    const char* name;
    OwnRedis::Keep keep;
    bool by_maintenance;
  };
  const Case cases[] = {
      {"saved, then called again", OwnRedis::Keep::Snapshot, false},
      {"saved, then the maintenance", OwnRedis::Keep::Snapshot, true},
      {"append-only, then called again", OwnRedis::Keep::EveryWrite, false},
      {"append-only, then the maintenance", OwnRedis::Keep::EveryWrite, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRedis server(OwnRedis::Listen::UnixSocket, c.keep);
    KESTAL_REQUIRE_OWN_REDIS(server);
    auto open = [&] {
      auto s = RedisStorage::connect(server.url(), "restart:");
      EXPECT_TRUE(s) << s.error().message();
      return s ? *s : nullptr;
    };
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_OK_AND_ASSIGN(Job root, put(*s, request("root", "root")));
    std::vector<Job> waiting;
    for (int i = 0; i < kWaiting; ++i) {
      ASSERT_OK_AND_ASSIGN(Job w, put(*s, request("w", "w", {root.id})));
      waiting.push_back(w);
    }
    {
      StopAfterAStep stop;
      db::ScopedStopCheck scope(&stop);
      cascade_tuning().after_step = [&] { stop.stop = true; };
      auto cut = s->cancel_job(root.id, std::nullopt);
      cascade_tuning().after_step = nullptr;
      ASSERT_FALSE(cut) << "the call was not stopped part way";
    }
    {
      testing::RawRedis raw(server.url());
      const auto cursor = raw.cmd({"HGET", s->keys().key({"cascade", root.id}), "cursor"});
      ASSERT_FALSE(cursor.nil() || cursor.text == "0") << "the read of the root's dependents was not part way";
      ASSERT_GT(raw.integer({"SCARD", s->keys().by_queue("w")}), 0);
      if (c.keep == OwnRedis::Keep::Snapshot) {
        ASSERT_EQ(raw.cmd({"SAVE"}).text, "OK");
      }
    }
    s.reset();
    ASSERT_TRUE(server.restart()) << server.error();
    s = open();
    ASSERT_TRUE(s);
    testing::RawRedis raw(server.url());
    if (c.by_maintenance) {
      // Each pass past the lease of the caller, a moment after the one before.
      const std::int64_t past_lease = now_ms() + cascade_tuning().lease.count() + 1;
      for (int pass = 0; pass < 1000 && raw.integer({"ZCARD", s->keys().key({"cascades"})}) > 0; ++pass)
        ASSERT_OK(s->finish_cut_cascades(past_lease + pass, kSlice));
    } else {
      ASSERT_OK_AND_ASSIGN(bool again, s->cancel_job(root.id, std::nullopt));
      EXPECT_FALSE(again) << "the job was cancelled before";
    }
    EXPECT_EQ(raw.integer({"SCARD", s->keys().by_queue("w")}), 0) << "jobs were left waiting";
    expect_cascaded(*s, waiting, root, "dependency cancelled");
    expect_no_cascade(*s, raw);
  }
}

// On a server of the test's own, which the test may pause and configure; on
// a Unix socket, where a write to a connection the server has closed fails at
// once (nothing of it went out).
class RedisOwnServerTest : public RedisCascadeStepsTest {
 protected:
  RedisOwnServerTest() : server_(OwnRedis::Listen::UnixSocket) {}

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

// A connection of the server's that sends CLIENT KILL ID without waiting for
// the answer (the server may be paused); done() reads it.
class Cutter {
 public:
  explicit Cutter(const std::string& url) {
    auto u = parse_redis_url(url);
    if (u) c_ = u->unix_socket() ? redisConnectUnix(u->socket_path.c_str()) : redisConnect(u->host.c_str(), u->port);
  }
  ~Cutter() {
    if (c_) redisFree(c_);
  }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;
  bool ok() const { return c_ && !c_->err; }
  std::int64_t id() {
    auto* r = static_cast<redisReply*>(redisCommand(c_, "CLIENT ID"));
    const std::int64_t id = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
    if (r) freeReplyObject(r);
    return id;
  }
  void cut(const std::string& id) {
    redisAppendCommand(c_, "CLIENT KILL ID %s", id.c_str());
    for (int done = 0; !done;)
      if (redisBufferWrite(c_, &done) != REDIS_OK) return;
  }
  // How many connections the cut ended.
  long long done() {
    void* r = nullptr;
    if (redisGetReply(c_, &r) != REDIS_OK || !r) return -1;
    const long long n = static_cast<redisReply*>(r)->integer;
    freeReplyObject(r);
    return n;
  }

 private:
  redisContext* c_ = nullptr;
};

// A cascade or a purge cut part way by the loss of its connection between two
// steps, at a chosen point. Its error says how many jobs it had cancelled:
// that count exactly when the next call never went out, and "at least" that
// count when it went out and its answer was lost (it may have run): the
// store then holds as many or more. A call again, or the maintenance,
// finishes what was left.
TEST_F(RedisOwnServerTest, ACutCascadeSaysWhatItHadDoneAndIsFinishedLater) {
  constexpr std::size_t kStep = 5;
  enum class Cut {
    Paused,      // the server paused: the next call goes out, its answer waited for past the read timeout
    KilledSent,  // the server paused, the connection killed once the next call went out, then resumed (either first)
    Closed,      // the connection closed by the server before the next call: nothing of it goes out
  };
  struct Case {
    std::string name;
    std::string operation;
    int members;      // jobs of the purged queue, the first of which others wait on
    int cut_after;    // steps answered before the cut
    Cut cut;
    bool by_maintenance;
  };
  const std::vector<Case> cases = {
      {"cancel_job paused, then again", "cancel_job", 1, 2, Cut::Paused, false},
      {"cancel_job paused, then the maintenance", "cancel_job", 1, 2, Cut::Paused, true},
      {"cancel_job killed in a step, then again", "cancel_job", 1, 2, Cut::KilledSent, false},
      {"cancel_job closed between steps, then again", "cancel_job", 1, 2, Cut::Closed, false},
      {"purge_queue paused in its cascade, then again", "purge_queue", 20, 3, Cut::Paused, false},
      {"purge_queue paused between two calls of its moves, then again", "purge_queue", 300, 1, Cut::Paused, false},
      {"purge_queue paused in its cascade, then the maintenance", "purge_queue", 20, 3, Cut::Paused, true},
      {"purge_queue killed in a call of its moves, then again", "purge_queue", 300, 1, Cut::KilledSent, false},
      {"purge_queue closed between two calls of its moves, then again", "purge_queue", 300, 1, Cut::Closed, false},
  };
  Tuned tuned(kStep);
  const std::string own_id = std::to_string(raw_->integer({"CLIENT", "ID"}));
  // The ids of the connections other than the test's own and `but`.
  const auto others = [&](const std::string& but) {
    std::vector<std::string> ids;
    const std::string list = raw_->cmd({"CLIENT", "LIST"}).text;
    for (std::size_t at = 0; at < list.size();) {
      const std::size_t end = std::min(list.find('\n', at), list.size());
      const std::string line = list.substr(at, end - at);
      at = end + 1;
      if (line.rfind("id=", 0) != 0) continue;
      const std::string id = line.substr(3, line.find(' ') - 3);
      if (id != own_id && id != but) ids.push_back(id);
    }
    return ids;
  };
  // Bounds the waits for the server to end connections.
  const auto gone = [&](const std::string& but) {
    for (int i = 0; i < 6000 && !others(but).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return others(but).empty();
  };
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
    Cutter cutter(server_.url());
    ASSERT_TRUE(cutter.ok());
    const std::string cutter_id = std::to_string(cutter.id());
    std::thread watcher;
    bool watched = false;
    cascade_tuning().after_step = [&] {
      if (++steps != c.cut_after) return;
      done_before_cut = cancelled_count(*s, *raw_);
      const auto store_conns = others(cutter_id);
      if (c.cut == Cut::Closed) {
        for (const auto& id : store_conns) raw_->cmd({"CLIENT", "KILL", "ID", id});
        gone(cutter_id);
        return;
      }
      server_.pause();
      if (c.cut != Cut::KilledSent) return;
      // Once this thread waits for the answer of its next call, whose bytes
      // wait in the paused server's socket (they went out whole), its
      // connection is killed and the server resumed.
      const long tid = syscall(SYS_gettid);
      watcher = std::thread([&, tid, store_conns] {
        for (int i = 0; i < 60000 && !watched; ++i) {
          const auto w = testing::waiting_in(tid);
          int queued = 0;
          if (w && (w->first == SYS_read || w->first == SYS_recvfrom) &&
              ::ioctl(static_cast<int>(w->second), SIOCOUTQ, &queued) == 0 && queued > 0)
            watched = true;
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (const auto& id : store_conns) cutter.cut(id);
        server_.resume();
      });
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
    if (watcher.joinable()) watcher.join();
    server_.resume();
    ASSERT_FALSE(first) << "the call did not see its connection go";
    ASSERT_GT(done_before_cut, 0);
    if (c.cut == Cut::KilledSent) {
      EXPECT_TRUE(watched) << "the call was never seen waiting for an answer";
    }
    // What the store holds once the server has ended the call's connection
    // (after running, or dropping, what it had of it).
    ASSERT_TRUE(gone(cutter_id)) << "the call's connection never went";
    const std::int64_t stored = cancelled_count(*s, *raw_);
    // The server may run the call sent before the kill and answer it before
    // it ends the connection: then the call after it is the one cut, before
    // it went out, and the count is exact.
    const bool lost = first.error().answer_lost();
    if (c.cut != Cut::KilledSent) {
      EXPECT_EQ(lost, c.cut == Cut::Paused) << first.error().message();
    }
    const std::string said = first.error().message();
    const std::string lead = fmt::format("; {} had cancelled {}", c.operation, lost ? "at least " : "");
    const auto at = said.find(lead);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_NE(said.find(" jobs before that; calling it again cancels the rest", at), std::string::npos) << said;
    const std::int64_t counted = std::stoll(said.substr(at + lead.size()));
    EXPECT_EQ(said.find("at least") != std::string::npos, lost) << said;
    if (c.cut != Cut::KilledSent) {
      EXPECT_EQ(counted, done_before_cut);
    } else {
      EXPECT_GE(counted, done_before_cut);
    }
    if (lost) {
      EXPECT_LE(counted, stored);
    } else {
      EXPECT_EQ(counted, stored);
    }

    if (c.by_maintenance) {
      // Passes past the lease of the caller that is gone.
      for (int pass = 0; pass < 20 && raw_->integer({"ZCARD", s->keys().key({"cascades"})}) > 0; ++pass)
        ASSERT_OK(s->finish_cut_cascades(now_ms() + cascade_tuning().lease.count() + 1000 + pass, kSlice));
    } else if (c.operation == "cancel_job") {
      ASSERT_OK_AND_ASSIGN(bool again, s->cancel_job(root.id, std::nullopt));
      EXPECT_FALSE(again) << "the job was no longer pending";
    } else {
      // The queue's jobs that the first call did not cancel, and only those.
      const std::int64_t members_left = raw_->integer({"SCARD", s->keys().by_queue("doomed")});
      ASSERT_OK_AND_ASSIGN(auto again, s->purge_queue("doomed"));
      EXPECT_EQ(static_cast<std::int64_t>(again), members_left);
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
