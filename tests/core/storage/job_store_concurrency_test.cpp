// Several claimers and enqueuers on one store: two handles in two threads on
// each backend, two processes on one SQLite file. No job is claimed twice and
// none is lost; no operation waits for a second connection while it holds one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "job_store_fixtures.hpp"
#include "kestal/common/clock.hpp"

namespace kestal {
namespace {

using testing::JobStoreTest;
using testing::request;

constexpr int kJobsPerWorker = 150;
const std::vector<std::string> kQueue = {"q"};

// What one worker enqueued and claimed.
struct Tally {
  std::vector<std::string> enqueued;
  std::vector<std::string> claimed;
  std::string error;
};

// Enqueues kJobsPerWorker jobs, claiming a few after each one.
Tally enqueue_and_claim(Storage& s) {
  Tally t;
  for (int i = 0; i < kJobsPerWorker; ++i) {
    auto j = s.insert_job(request("q"));
    if (!j) {
      t.error = j.error().message();
      return t;
    }
    t.enqueued.push_back(j->id);
    auto got = s.claim_batch(kQueue, now_ms(), std::nullopt, 3, {});
    if (!got) {
      t.error = got.error().message();
      return t;
    }
    for (const auto& c : *got) t.claimed.push_back(c.id);
  }
  return t;
}

class ConcurrencyTest : public JobStoreTest {
 protected:
  // Claims whatever is left, then checks that every enqueued job was claimed
  // exactly once.
  void expect_each_claimed_once(const std::vector<Tally>& tallies) {
    std::multiset<std::string> claimed;
    std::set<std::string> enqueued;
    for (const auto& t : tallies) {
      ASSERT_EQ(t.error, "");
      enqueued.insert(t.enqueued.begin(), t.enqueued.end());
      claimed.insert(t.claimed.begin(), t.claimed.end());
    }
    for (;;) {
      auto rest = storage().claim_batch(kQueue, now_ms(), std::nullopt, 100, {});
      ASSERT_TRUE(rest) << rest.error().message();
      if (rest->empty()) break;
      for (const auto& c : *rest) claimed.insert(c.id);
    }
    EXPECT_EQ(enqueued.size(), tallies.size() * kJobsPerWorker);
    for (const auto& id : claimed) EXPECT_EQ(claimed.count(id), 1u) << id << " claimed more than once";
    EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), enqueued);
  }
};

TEST_P(ConcurrencyTest, TwoHandlesNeverClaimOneJobTwice) {
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  std::vector<Tally> tallies(2);
  std::thread a([&] { tallies[0] = enqueue_and_claim(storage()); });
  std::thread b([&] { tallies[1] = enqueue_and_claim(**other); });
  a.join();
  b.join();
  expect_each_claimed_once(tallies);
}

TEST_P(ConcurrencyTest, UniqueRaceWithOneConnectionPerHandle) {
  // One connection per handle and a bounded checkout wait, long enough for
  // the other thread on the handle to finish its operation on a busy machine:
  // an operation that held its connection while asking for another would
  // fail with Pool.
  if (is_redis()) GTEST_SKIP() << "a Redis handle has no connection limit to exhaust";
  std::vector<std::shared_ptr<Storage>> handles;
  for (int i = 0; i < 2; ++i) {
    auto h = open_again(1, std::chrono::milliseconds(10000));
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  constexpr int kKeys = 40;
  std::vector<std::map<std::string, std::string>> ids(4);
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Storage& s = *handles[t % 2];
      for (int k = 0; k < kKeys; ++k) {
        NewJob r = request("q");
        r.unique_key = "key-" + std::to_string(k);
        auto got = s.enqueue_unique(r);
        if (!got) {
          errors[t] = got.error().message();
          return;
        }
        ids[t][*r.unique_key] = got->job.id;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_EQ(ids[t], ids[0]) << "thread " << t << " saw another holder";
  }
  auto s = storage().stats(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pending, kKeys);
}

TEST_P(ConcurrencyTest, OverlappingUniqueBatchesStoreOneJobAKey) {
  // Two handles store batches that share a third of their keys, listed in
  // opposite orders, at once. Whichever stores a shared key first holds it:
  // the other batch answers that job, and no key has two active jobs. Neither
  // batch fails, not even on a deadlock of the two writers over their keys.
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  constexpr int kRounds = 4;
  constexpr int kKeys = 150;  // per round: the first batch 0..99, the second 149..50
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto keyed = [&](int k) {
      NewJob r = request("q");
      r.unique_key = "r" + std::to_string(round) + "-k" + std::to_string(k);
      return r;
    };
    std::vector<NewJob> first, second;
    for (int k = 0; k < kKeys * 2 / 3; ++k) first.push_back(keyed(k));
    for (int k = kKeys - 1; k >= kKeys / 3; --k) second.push_back(keyed(k));
    auto before = storage().stats(std::nullopt);
    ASSERT_TRUE(before) << before.error().message();

    std::latch start(2);
    Result<std::vector<Job>> got_first, got_second;
    std::thread a([&] {
      start.arrive_and_wait();
      got_first = storage().enqueue_unique_batch(first);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      got_second = (*other)->enqueue_unique_batch(second);
    });
    a.join();
    b.join();
    ASSERT_TRUE(got_first) << got_first.error().message();
    ASSERT_TRUE(got_second) << got_second.error().message();

    std::map<std::string, std::string> holder;  // key -> the job both batches answer
    for (const auto* got : {&*got_first, &*got_second}) {
      for (const Job& j : *got) {
        ASSERT_TRUE(j.unique_key);
        auto [it, fresh] = holder.emplace(*j.unique_key, j.id);
        EXPECT_EQ(it->second, j.id) << *j.unique_key << " answered two jobs";
      }
    }
    EXPECT_EQ(holder.size(), static_cast<std::size_t>(kKeys));
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ((*got_first)[i].unique_key, first[i].unique_key);
    for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ((*got_second)[i].unique_key, second[i].unique_key);
    auto after = storage().stats(std::nullopt);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->pending - before->pending, kKeys) << "a key holds more than one active job";
  }
}

TEST_P(ConcurrencyTest, ManyClientsOverlappingUniqueBatchesAllAnswer) {
  // Eight clients, each on a handle of its own, store unique batches of 100
  // requests at once, their keys drawn from the same 1,000 (500 texts, each
  // with and without a namespace; a batch may name a key twice), round after
  // round on the same keys, so that a key is new, held from an earlier round
  // or taken by another batch of the same round. Every call answers; every
  // answer for a key, in any batch of any round, names the one job that the
  // store holds for it, and nothing else is stored.
  constexpr int kClients = 8;
  constexpr int kRounds = 3;
  constexpr int kBatch = 100;
  constexpr int kKeyTexts = 500;
  std::vector<std::shared_ptr<Storage>> handles;
  for (int c = 0; c < kClients; ++c) {
    auto h = open_again(1);
    ASSERT_TRUE(h) << h.error().message();
    handles.push_back(std::move(*h));
  }
  using Key = std::pair<std::optional<std::string>, std::string>;  // namespace, unique key
  std::map<Key, std::string> holder;
  std::mt19937 draw(1);
  std::uniform_int_distribution<int> any_key(0, 2 * kKeyTexts - 1);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::vector<NewJob>> batches(kClients);
    for (auto& batch : batches) {
      for (int i = 0; i < kBatch; ++i) {
        const int k = any_key(draw);
        NewJob r = request("q", k < kKeyTexts ? std::nullopt : std::optional<std::string>("ns"));
        r.unique_key = "k" + std::to_string(k % kKeyTexts);
        batch.push_back(std::move(r));
      }
    }
    std::latch start(kClients);
    std::vector<Result<std::vector<Job>>> got(kClients, std::unexpected(CoreError::other("not run")));
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        start.arrive_and_wait();
        got[c] = handles[c]->enqueue_unique_batch(batches[c]);
      });
    }
    for (auto& t : clients) t.join();
    for (int c = 0; c < kClients; ++c) {
      ASSERT_TRUE(got[c]) << "client " << c << ": " << got[c].error().message();
      ASSERT_EQ(got[c]->size(), batches[c].size()) << "client " << c;
      for (std::size_t i = 0; i < batches[c].size(); ++i) {
        const NewJob& asked = batches[c][i];
        const Job& answer = (*got[c])[i];
        EXPECT_EQ(answer.unique_key, asked.unique_key) << "client " << c << " request " << i;
        EXPECT_EQ(answer.namespace_, asked.namespace_) << "client " << c << " request " << i;
        const auto [held, first] = holder.emplace(Key{asked.namespace_, *asked.unique_key}, answer.id);
        EXPECT_EQ(held->second, answer.id) << "client " << c << " request " << i << ": key "
                                           << asked.namespace_.value_or("-") << "/" << *asked.unique_key
                                           << " answered two jobs";
      }
    }
  }
  for (const auto& [key, id] : holder) {
    auto j = storage().get_job(id, key.first);
    ASSERT_TRUE(j) << j.error().message();
    ASSERT_TRUE(*j) << "the answer " << id << " for " << key.second << " is not stored";
    EXPECT_EQ((*j)->status, JobStatus::Pending) << id;
    EXPECT_EQ((*j)->unique_key, key.second) << id;
  }
  auto stats = storage().stats(std::nullopt);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->pending, static_cast<std::int64_t>(holder.size())) << "a key holds more than one active job";
}

KESTAL_ALL_BACKENDS(ConcurrencyTest);

class SqliteProcessesTest : public ConcurrencyTest {};

TEST_P(SqliteProcessesTest, TwoProcessesOnOneFile) {
  const std::string path = sqlite_db()->path();
  const std::string out_dir = path + ".out";
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own store and reports through a file; it never
      // returns into the test framework.
      int code = 1;
      auto s = storage::open_sqlite(path, 2, false);
      if (s) {
        Tally t = enqueue_and_claim(**s);
        std::ofstream f(path + "." + std::to_string(p));
        f << (t.error.empty() ? "ok" : t.error) << "\n";
        for (const auto& id : t.enqueued) f << "e " << id << "\n";
        for (const auto& id : t.claimed) f << "c " << id << "\n";
        code = f.good() ? 0 : 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  }
  std::vector<Tally> tallies(2);
  for (int p = 0; p < 2; ++p) {
    std::ifstream f(path + "." + std::to_string(p));
    std::string first;
    std::getline(f, first);
    EXPECT_EQ(first, "ok");
    std::string kind, id;
    while (f >> kind >> id) (kind == "e" ? tallies[p].enqueued : tallies[p].claimed).push_back(id);
  }
  expect_each_claimed_once(tallies);
}

TEST_P(SqliteProcessesTest, IdlePollDoesNotNeedTheWriteLock) {
  // Another process holds the database's write lock; a poll of a queue with
  // nothing due answers at once instead of waiting for the lock.
  ASSERT_TRUE(must_insert(request("busy")).id.size());
  auto writer = raw_conn();
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->exec_script("BEGIN IMMEDIATE"));
  auto idle = storage().claim_batch(std::vector<std::string>{"idle"}, now_ms(), std::nullopt, 10, {});
  auto single = storage().dequeue(std::vector<std::string>{"idle"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(writer->exec_script("COMMIT"));
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_TRUE(idle->empty());
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_FALSE(*single);
}

KESTAL_SQLITE_BACKEND(SqliteProcessesTest);

class PostgresLockTest : public JobStoreTest {};

TEST_P(PostgresLockTest, EnqueueWaitsForAConcurrentCancellationOfItsDependency) {
  const Job dep = must_insert(request("q"));
  auto canceller = raw_conn();
  ASSERT_TRUE(canceller) << canceller.error().message();
  auto pid_rows = canceller->query(sql::Statement{"SELECT pg_backend_pid()", {}, false});
  ASSERT_TRUE(pid_rows && !pid_rows->empty());
  const std::int64_t canceller_pid = pid_rows->rows[0].i64(0).value_or(0);
  // A cancellation in progress: the row changed, not yet committed.
  ASSERT_TRUE(canceller->exec_script("BEGIN"));
  ASSERT_TRUE(canceller->exec_script("UPDATE jobs SET status = 5 WHERE id = '" + dep.id + "'"));

  std::atomic<bool> done{false};
  Result<Job> enqueued = std::unexpected(CoreError::other("not run"));
  std::thread t([&] {
    NewJob r = request("q");
    r.depends_on = {dep.id};
    enqueued = storage().insert_job(r);
    done = true;
  });
  // Wait (bounded) until the enqueue is blocked by the cancelling session.
  bool blocked = false;
  {
    auto watcher = raw_conn();
    ASSERT_TRUE(watcher) << watcher.error().message();
    const std::string q = "SELECT COUNT(*) FROM pg_stat_activity WHERE " + std::to_string(canceller_pid) +
                          " = ANY(pg_blocking_pids(pid))";
    for (int i = 0; i < 1000 && !done && !blocked; ++i) {
      auto rows = watcher->query(sql::Statement{q, {}, false});
      blocked = rows && !rows->empty() && rows->rows[0].i64(0).value_or(0) > 0;
      if (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(canceller->exec_script("COMMIT"));
  t.join();
  EXPECT_TRUE(blocked) << "the enqueue read its dependency without waiting for the cancellation";
  ASSERT_FALSE(enqueued) << "a job was accepted behind a cancelled dependency";
  EXPECT_EQ(enqueued.error().kind(), CoreError::Kind::DependencyNotFound);
}

KESTAL_POSTGRES_BACKEND(PostgresLockTest);

}  // namespace
}  // namespace kestal
