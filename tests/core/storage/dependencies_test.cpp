// Dependency edges, the claim-time check and the cascade, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::make_job;
using testing::put_archived;
using testing::put_live;
using testing::sql_conn;

// Builds small job graphs straight in the tables and checks how dependency edges steer them: which
// dependents a cascade cancels, when a waiting job counts as ready, which new dependencies are
// refused and what a purge leaves behind. Most tests write jobs first and edges second, call one
// function of the storage layer and read the rows back. The cascade helper runs in two steps,
// holding the root in a transaction and then cancelling its dependents. The race tests at the end
// use a second connection and a thread, started while the first transaction is still open, to see
// which side waits.
class DependencyTest : public kestal::testing::ConnDialectTest {
 protected:
  // Pending jobs named by letter, each waiting on the jobs listed for it.
  void graph(const std::vector<std::pair<std::string, std::vector<std::string>>>& edges,
             const std::optional<std::string>& ns = std::nullopt) {
    // Two passes, so that every job is stored before the first edge is written. An edge may then
    // name a job listed later, as in the cycle case, where A waits on C.
    for (const auto& [name, _] : edges) {
      Job j = make_job(JobStatus::Pending, ns);
      j.id = name;
      j.has_deps = !edges.empty();
      ASSERT_TRUE(put_live(sc(), j));
    }
    for (const auto& [name, deps] : edges) {
      std::vector<std::string> d(deps.begin(), deps.end());
      auto r = insert_dependencies(sc(), name, d);
      ASSERT_OK(r);
    }
  }
  // Looks in every namespace. A failed read fails the test here and then comes back as nullopt,
  // the same as a job that does not exist, so callers must test the result before they read it.
  std::optional<Job> job(const std::string& id) {
    auto j = get_job(sc(), id, std::nullopt);
    EXPECT_TRUE(j.has_value());
    return j ? *j : std::nullopt;
  }
  // The cascade from `root` (held as the transaction that ends a root holds
  // it, then run); the ids it cancelled.
  Result<std::vector<std::string>> cascade(const std::string& root, const std::optional<std::string>& ns = {}) {
    const CascadeRoot r{root, ns};
    // The hold commits in its own transaction before the cascade runs on the plain connection.
    // When it yields nothing to run, the helper returns an empty list instead of an error.
    KESTAL_TRY_ASSIGN(auto held, sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
      return hold_cascade_in_tx(tx, std::span<const CascadeRoot>(&r, 1), kDependencyCancelled, 5555);
    }));
    std::vector<std::string> ids;
    if (!held) return ids;
    std::uint64_t cancelled = 0;
    KESTAL_TRY_ASSIGN(const bool done, run_cascade(sc(), *held, 5555, cancelled));
    if (!done) return std::unexpected(CoreError::other("the cascade was not done"));
    // The cancelled jobs are found by their error text, which carries the root's id, so the jobs
    // ended by other roots in the same database stay out of the list.
    KESTAL_TRY_ASSIGN(auto rows, sc().query(sql::Statement{
                                     "SELECT id FROM archived_jobs WHERE error = 'dependency cancelled: " + root + "'",
                                     {},
                                     false}));
    KESTAL_TRY_ASSIGN(ids, read_texts(rows));
    // Checks the count that run_cascade reports against the archived rows, so each caller of this
    // helper tests the count as well.
    if (ids.size() != cancelled) return std::unexpected(CoreError::other("the count differs from the jobs ended"));
    return ids;
  }
};

// Takes a copy, so the caller's vector keeps its order and can still be compared for breadth-first
// order afterwards.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Each edge entry is a job and the jobs it waits on, so a cascade runs against the direction
// written here. The list of reached jobs leaves out the root, even in a cycle, and names a job
// once however many paths lead to it: D in the diamond waits on both B and C but appears once.
struct GraphCase {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> edges;
  std::string root;
  std::vector<std::string> reached;  // in breadth-first order
};

TEST_P(DependencyTest, CascadeCancelsEveryReachableDependentWithTheRootId) {
  const std::vector<GraphCase> cases = {
      {"chain", {{"A", {}}, {"B", {"A"}}, {"C", {"B"}}}, "A", {"B", "C"}},
      {"diamond", {{"A", {}}, {"B", {"A"}}, {"C", {"A"}}, {"D", {"B", "C"}}}, "A", {"B", "C", "D"}},
      {"cycle", {{"A", {"C"}}, {"B", {"A"}}, {"C", {"B"}}}, "A", {"B", "C"}},
      {"leaf", {{"A", {}}, {"B", {"A"}}}, "B", {}},
  };
  for (const auto& gc : cases) {
    SCOPED_TRACE(gc.name);
    // Fresh names per case: prefix every id.
    std::vector<std::pair<std::string, std::vector<std::string>>> edges;
    // The cases share one database, so the plain letters would collide. In the chain case B
    // waiting on A becomes "chainB" waiting on "chainA".
    for (const auto& [n, deps] : gc.edges) {
      std::vector<std::string> d;
      for (const auto& x : deps) d.push_back(gc.name + x);
      edges.emplace_back(gc.name + n, d);
    }
    graph(edges);
    // A fatal assertion inside graph() returns only from graph(), so the test has to stop itself
    // before it walks a half-built graph.
    if (HasFatalFailure()) return;
    const std::string root = gc.name + gc.root;
    auto walked = collect_dependents(sc(), root);
    ASSERT_OK(walked);
    std::vector<std::string> want;
    for (const auto& x : gc.reached) want.push_back(gc.name + x);
    // Breadth first: each level before the next; within a level the order is the database's.
    ASSERT_EQ(sorted(*walked), sorted(want));
    // The chain has one job on each level, so its whole order is fixed: B, then C. The diamond's B
    // and C share a level and may come in either order.
    if (gc.name == "chain") {
      EXPECT_EQ(*walked, want);
    }

    auto cancelled = cascade(root);
    ASSERT_OK(cancelled);
    EXPECT_EQ(sorted(*cancelled), sorted(want));
    for (const auto& id : want) {
      auto j = job(id);
      ASSERT_TRUE(j) << id;
      EXPECT_EQ(j->status, JobStatus::Cancelled) << id;
      EXPECT_EQ(j->error, "dependency cancelled: " + root) << id;
      EXPECT_EQ(j->completed_at, 5555);
    }
    // In the cycle case the root A waits on C, which the cascade has just cancelled, and still A
    // must stay Pending: the walk comes round to the root without ending it.
    auto r = job(root);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, JobStatus::Pending) << "the root is ended by its own caller";
  }
}

// X and R both wait directly on A, so the walk could reach them. X is left alone for its namespace
// and R because it is already running; only B is both Pending and in ns1.
TEST_P(DependencyTest, CascadeOnlyCancelsPendingJobsOfTheNamespace) {
  graph({{"A", {}}, {"B", {"A"}}}, std::string("ns1"));
  Job other = make_job(JobStatus::Pending, std::string("ns2"));
  other.id = "X";
  ASSERT_OK(put_live(sc(), other));
  Job running = make_job(JobStatus::Running, std::string("ns1"));
  running.id = "R";
  ASSERT_OK(put_live(sc(), running));
  // The edge is written without check_new_dependencies, which would refuse a dependency from
  // another namespace. That is how X can wait on a job of ns1 at all.
  ASSERT_OK(insert_dependencies(sc(), "X", std::vector<std::string>{"A"}));
  ASSERT_OK(insert_dependencies(sc(), "R", std::vector<std::string>{"A"}));
  auto cancelled = cascade("A", std::string("ns1"));
  ASSERT_OK(cancelled);
  EXPECT_EQ(*cancelled, std::vector<std::string>{"B"});
  EXPECT_EQ(job("X")->status, JobStatus::Pending);
  EXPECT_EQ(job("R")->status, JobStatus::Running);
}

TEST_P(DependencyTest, SatisfiedOnlyWhenEveryDependencyCompleted) {
  // name -> (where it is, status); "missing" is in neither table.
  struct Dep {
    std::string id;
    bool archived;
    JobStatus status;
  };
  struct Case {
    std::string name;
    std::vector<Dep> deps;
    std::vector<std::string> missing;
    bool satisfied;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, true},
      {"live_complete", {{"lc", false, JobStatus::Complete}}, {}, true},
      {"archived_complete", {{"ac", true, JobStatus::Complete}}, {}, true},
      {"live_running", {{"lr", false, JobStatus::Running}}, {}, false},
      {"archived_failed", {{"af", true, JobStatus::Failed}}, {}, false},
      {"archived_dead", {{"ad", true, JobStatus::Dead}}, {}, false},
      {"one_of_two_pending", {{"c1", true, JobStatus::Complete}, {"p1", false, JobStatus::Pending}}, {}, false},
      {"row_gone", {}, {"gone"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> ids;
    for (const auto& d : tc.deps) {
      Job j = make_job(d.status);
      j.id = tc.name + d.id;
      ASSERT_OK(d.archived ? put_archived(sc(), j) : put_live(sc(), j));
      ids.push_back(j.id);
    }
    // These ids get an edge but no job row. A dependency found in neither table must count as
    // unmet, not as finished.
    for (const auto& m : tc.missing) ids.push_back(tc.name + m);
    Job waiting = make_job();
    waiting.id = tc.name + "-waiting";
    ASSERT_OK(put_live(sc(), waiting));
    ASSERT_OK(insert_dependencies(sc(), waiting.id, ids));
    auto ok = dependencies_satisfied(sc(), waiting.id);
    ASSERT_OK(ok);
    EXPECT_EQ(*ok, tc.satisfied);
  }
}

// A dependency whose row is gone counts as unmet, as the row_gone case above shows. The two
// waiting jobs can therefore only differ after the purge if it drops the edge to the completed job
// and keeps the edge to the dead one.
TEST_P(DependencyTest, PurgeKeepsAFailedDependencyUnmetAndReleasesACompletedOne) {
  Job failed = make_job(JobStatus::Dead);
  failed.completed_at = 10;
  Job done = make_job(JobStatus::Complete);
  done.completed_at = 10;
  ASSERT_OK(put_archived(sc(), failed));
  ASSERT_OK(put_archived(sc(), done));
  Job on_failed = make_job();
  Job on_done = make_job();
  ASSERT_OK(put_live(sc(), on_failed));
  ASSERT_OK(put_live(sc(), on_done));
  ASSERT_OK(insert_dependencies(sc(), on_failed.id, std::vector<std::string>{failed.id}));
  ASSERT_OK(insert_dependencies(sc(), on_done.id, std::vector<std::string>{done.id}));

  auto purged = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    return purge_job_related_rows(tx, std::vector<std::string>{failed.id, done.id}, false);
  });
  ASSERT_OK(purged);
  EXPECT_EQ(*purged, 2u);
  auto a = dependencies_satisfied(sc(), on_failed.id);
  auto b = dependencies_satisfied(sc(), on_done.id);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a) << "a dependency that ended without success stays unmet after its purge";
  EXPECT_TRUE(*b);
}

TEST_P(DependencyTest, MoreJobsThanOneIdListHolds) {
  // 460 ids do not fit one list of 450: both the claim check and the cascade
  // must look at the ones past the first list too.
  constexpr int kMany = 460;
  Job root = make_job();
  Job waiting = make_job();
  std::vector<std::string> deps;
  // Stores 922 jobs in one transaction: the root, the waiting job, 460 dependencies and 460
  // children of the root. The first error ends the fill and is returned.
  auto filled = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    if (auto r = put_live(tx, root); !r) return r;
    if (auto r = put_live(tx, waiting); !r) return r;
    for (int i = 0; i < kMany; ++i) {
      // Only the last dependency, index 459, is still running. Taken in the order of insertion,
      // the first 450 are all complete, so a check that stopped after one list would wrongly call
      // the waiting job ready.
      Job dep = make_job(i == kMany - 1 ? JobStatus::Running : JobStatus::Complete);
      if (auto r = put_live(tx, dep); !r) return r;
      deps.push_back(dep.id);
      Job child = make_job();
      if (auto r = put_live(tx, child); !r) return r;
      if (auto r = insert_dependencies(tx, child.id, std::vector<std::string>{root.id}); !r) return r;
    }
    return insert_dependencies(tx, waiting.id, deps);
  });
  ASSERT_OK(filled);
  auto ok = dependencies_satisfied(sc(), waiting.id);
  ASSERT_OK(ok);
  EXPECT_FALSE(*ok) << "the last dependency still runs";

  auto cancelled = cascade(root.id);
  ASSERT_OK(cancelled);
  EXPECT_EQ(cancelled->size(), static_cast<std::size_t>(kMany));
  // Counts again by status, where the helper found the jobs by their error text.
  EXPECT_EQ(testing::count_rows(sc(), "archived_jobs", "status = 5"), kMany);
}

// With no namespace given, a listing finds jobs of any namespace. A job hidden by its namespace
// and a job that never existed both give an empty list, not an error, so a caller cannot tell the
// two apart.
TEST_P(DependencyTest, ListingsHonourTheNamespace) {
  graph({{"A", {}}, {"B", {"A"}}, {"C", {"A"}}}, std::string("ns1"));
  auto deps = get_dependencies(sc(), "B", std::nullopt);
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, std::vector<std::string>{"A"});
  auto dependents = get_dependents(sc(), "A", std::string("ns1"));
  ASSERT_TRUE(dependents);
  EXPECT_EQ(sorted(*dependents), (std::vector<std::string>{"B", "C"}));
  auto hidden = get_dependents(sc(), "A", std::string("ns2"));
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
  auto unknown = get_dependencies(sc(), "never-enqueued", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_P(DependencyTest, NewDependenciesAreCheckedAgainstBothTables) {
  // job_ns belongs to the dependency and ns to the enqueue that names it. Status is judged
  // together with the table: a Failed job is accepted while live but refused once archived.
  struct Case {
    std::string name;
    bool archived;
    JobStatus status;
    std::optional<std::string> job_ns;
    std::optional<std::string> ns;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"live_pending", false, JobStatus::Pending, {}, {}, true},
      {"live_failed", false, JobStatus::Failed, {}, {}, true},
      {"live_dead", false, JobStatus::Dead, {}, {}, false},
      {"live_cancelled", false, JobStatus::Cancelled, {}, {}, false},
      {"live_other_ns", false, JobStatus::Pending, "a", "b", false},
      {"live_ns_vs_none", false, JobStatus::Pending, "a", {}, false},
      {"archived_complete", true, JobStatus::Complete, "a", "a", true},
      {"archived_failed", true, JobStatus::Failed, {}, {}, false},
      {"archived_complete_with_ns_vs_none", true, JobStatus::Complete, "a", {}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Job j = make_job(tc.status, tc.job_ns);
    ASSERT_OK(tc.archived ? put_archived(sc(), j) : put_live(sc(), j));
    // Here the absence of a namespace is a value to be matched, not a wildcard as in the listings:
    // a dependency in "a" is refused to an enqueue without a namespace, even when it has
    // completed.
    auto r = check_new_dependencies(sc(), std::vector<std::string>{j.id}, tc.ns);
    EXPECT_EQ(r.has_value(), tc.accepted);
    // Every refusal in the table carries the same kind and text, whether the cause is the status
    // or the namespace.
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
      EXPECT_EQ(r.error().text(), kDependencyRefused);
    }
  }
  auto missing = check_new_dependencies(sc(), std::vector<std::string>{"nope"}, std::nullopt);
  EXPECT_FALSE(missing.has_value());
}

KESTAL_BOTH_DIALECTS(DependencyTest);

// ---- an enqueue and a purge of its archived dependency, racing --------------
//
// SQLite runs both in immediate transactions, one after the other; PostgreSQL
// runs them side by side, and the enqueue's edge must not outlive the purged
// dependency (a waiting job whose dependency row is gone stays unmet).

class DependencyPurgeRaceTest : public DependencyTest {
 protected:
  // An assertion or a skip in the base SetUp returns only from that function, so this one must
  // look for both before it uses the connection.
  void SetUp() override {
    DependencyTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    done_ = make_job(JobStatus::Complete);
    done_.completed_at = 10;
    ASSERT_OK(put_archived(sc(), done_));
  }
  // The check comes first because it locks the dependency's row; the job and its edge are then
  // written under that lock. All three steps must share the caller's transaction, or a purge could
  // slip in between them.
  Result<void> enqueue_waiting_on_done(SqlConn tx, const Job& waiting) {
    auto ok = check_new_dependencies(tx, std::vector<std::string>{done_.id}, std::nullopt);
    if (!ok) return ok;
    if (auto r = put_live(tx, waiting); !r) return r;
    return insert_dependencies(tx, waiting.id, std::vector<std::string>{done_.id});
  }
  Job done_;
};

TEST_P(DependencyPurgeRaceTest, PurgeDuringTheEnqueueTakesTheNewEdgeWithIt) {
  auto purger = conn();
  ASSERT_OK(purger);
  // Read before the thread starts, because from then on the connection belongs to the thread and
  // must not be used from two threads at once.
  const auto pid = backend_pid(*purger);
  Job waiting = make_job();
  waiting.has_deps = true;
  std::atomic<bool> finished{false};
  // Written by the thread without a lock and read only after the join.
  std::optional<Result<std::uint64_t>> purged;
  std::thread purge;
  auto enqueued = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    if (auto r = enqueue_waiting_on_done(tx, waiting); !r) return r;
    // Started only once the enqueue holds its lock, so the purge is sure to meet it. The join has
    // to wait until the transaction has ended: joined in here, the purge would wait for this
    // transaction and this transaction for the purge.
    purge = std::thread([&] {
      purged.emplace(purge_batch(sql_conn(*purger), PurgeKind::CompletedByAge, 1000));
      finished = true;
    });
    EXPECT_TRUE(blocked(pid, finished)) << "the purge must wait for the enqueue holding its row";
    return {};
  });
  // Joins before any assertion can return, since destroying a joinable std::thread terminates the
  // program. The thread was never started if the enqueue failed first.
  if (purge.joinable()) purge.join();
  ASSERT_OK(enqueued);
  ASSERT_TRUE(purged && *purged) << (purged ? purged->error().message() : "no result");
  EXPECT_EQ(**purged, 1u);
  auto ok = dependencies_satisfied(sc(), waiting.id);
  ASSERT_OK(ok);
  EXPECT_TRUE(*ok) << "the completed dependency was purged after the enqueue; its edge went with it";
}

// The mirror of the test above: the purge holds the row first, and the enqueue's check waits until
// the purge commits. It then finds the dependency gone and refuses it before the waiting job is
// stored.
TEST_P(DependencyPurgeRaceTest, EnqueueDuringThePurgeRefusesTheDependency) {
  auto enqueuer = conn();
  ASSERT_OK(enqueuer);
  const auto pid = backend_pid(*enqueuer);
  Job waiting = make_job();
  std::atomic<bool> finished{false};
  std::optional<Result<void>> enqueued;
  std::thread enqueue;
  auto purged = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::uint64_t> {
    auto n = purge_batch_in_tx(tx, PurgeKind::CompletedByAge, 1000);
    enqueue = std::thread([&] {
      enqueued.emplace(sql_conn(*enqueuer).write_transaction(
          db::TxMode::Immediate, [&](SqlConn etx) { return enqueue_waiting_on_done(etx, waiting); }));
      finished = true;
    });
    EXPECT_TRUE(blocked(pid, finished)) << "the enqueue must wait for the purge holding the row";
    // The purge's result is returned only after the wait was seen, so its transaction stays open
    // for as long as the enqueue has to block.
    return n;
  });
  if (enqueue.joinable()) enqueue.join();
  ASSERT_OK(purged);
  EXPECT_EQ(*purged, 1u);
  ASSERT_TRUE(enqueued);
  ASSERT_FALSE(enqueued->has_value()) << "a dependency purged under the enqueue is refused";
  EXPECT_EQ(enqueued->error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_FALSE(job(waiting.id).has_value());
}

TEST_P(DependencyPurgeRaceTest, EnqueuesLockSharedDependenciesInOneOrder) {
  // Two archived dependencies named so that "dep-a" sorts first. One enqueue
  // holds dep-a; another asks for dep-b and dep-a in that order. Were the rows
  // locked in the order given, the second would hold dep-b while waiting for
  // dep-a, and the first, asking for dep-b next, would deadlock with it.
  for (const char* id : {"dep-a", "dep-b"}) {
    Job j = make_job(JobStatus::Complete);
    j.id = id;
    j.completed_at = 10;
    ASSERT_OK(put_archived(sc(), j));
  }
  // With the locks taken in sorted order, the second enqueue waits at dep-a while holding nothing.
  // The first can then take dep-b and commit, after which the second gets both.
  auto second = conn();
  ASSERT_OK(second);
  const auto pid = backend_pid(*second);
  std::atomic<bool> finished{false};
  std::optional<Result<void>> second_result;
  std::thread other;
  auto first = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    if (auto r = check_new_dependencies(tx, std::vector<std::string>{"dep-a"}, std::nullopt); !r) return r;
    other = std::thread([&] {
      second_result.emplace(sql_conn(*second).write_transaction(db::TxMode::Immediate, [&](SqlConn etx) {
        return check_new_dependencies(etx, std::vector<std::string>{"dep-b", "dep-a"}, std::nullopt);
      }));
      finished = true;
    });
    EXPECT_TRUE(blocked(pid, finished));
    return check_new_dependencies(tx, std::vector<std::string>{"dep-b"}, std::nullopt);
  });
  if (other.joinable()) other.join();
  // PostgreSQL breaks a deadlock by failing one of the transactions, so a wrong lock order would
  // show as an error in one of these two results.
  EXPECT_OK(first);
  ASSERT_TRUE(second_result);
  EXPECT_OK(*second_result);
}

// SQLite serialises writers with BEGIN IMMEDIATE, so there is no race to test.
KESTAL_POSTGRES_ONLY(DependencyPurgeRaceTest);

}  // namespace
}  // namespace kestal::storage::sql_common
