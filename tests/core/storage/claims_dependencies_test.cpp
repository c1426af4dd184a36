// Dependency edges, the claim-time check and the cascade, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "claims_fixtures.hpp"
#include "kestal/storage/sql/archive.hpp"
#include "kestal/storage/sql/dependencies.hpp"
#include "kestal/storage/sql/purge.hpp"

namespace kestal::storage::ops {
namespace {

using testing::make_job;
using testing::put_archived;
using testing::put_live;
using testing::sql_conn;

// Checks how jobs that wait on other jobs are stored, judged ready, cancelled together, purged and
// listed. graph() writes pending jobs and then their edges, cascade() cancels what hangs off a
// root inside a write transaction, and job() reads a row back, so that tests can look at stored
// state as well as return values. Several tests loop over a table of cases on one connection, so
// rows of earlier cases are still there when a later one runs.
class DependencyTest : public kestal::testing::ConnDialectTest {
 protected:
  // Pending jobs named by letter, each waiting on the jobs listed for it.
  void graph(const std::vector<std::pair<std::string, std::vector<std::string>>>& edges,
             const std::optional<std::string>& ns = std::nullopt) {
    // All jobs go in before the first edge, because an edge may point at a job listed later: in
    // the cycle case A waits on C.
    for (const auto& [name, _] : edges) {
      Job j = make_job(JobStatus::Pending, ns);
      j.id = name;
      j.has_deps = !edges.empty();
      ASSERT_TRUE(put_live(sc(), j));
    }
    for (const auto& [name, deps] : edges) {
      std::vector<std::string> d(deps.begin(), deps.end());
      auto r = insert_dependencies(sc(), name, d);
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  // A failed read is recorded as a test failure and then looks like a missing job, so callers only
  // have to test the optional.
  std::optional<Job> job(const std::string& id) {
    auto j = get_job(sc(), id, std::nullopt);
    EXPECT_TRUE(j.has_value());
    return j ? *j : std::nullopt;
  }
  // The 5555 passed here is the time that the cancelled jobs must later show as completed_at.
  Result<std::vector<std::string>> cascade(const std::string& root, const std::optional<std::string>& ns = {}) {
    return sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
      return cascade_dependents_in_tx(tx, root, kDependencyCancelled, ns, 5555);
    });
  }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

struct GraphCase {
  std::string name;
  std::vector<std::pair<std::string, std::vector<std::string>>> edges;
  std::string root;
  // The root itself is left out, even where a cycle leads back to it.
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
    // The cases reuse the same letters. With the prefix they become chainA, diamondA and so on, so
    // jobs cancelled in an earlier case cannot turn up in a later walk.
    for (const auto& [n, deps] : gc.edges) {
      std::vector<std::string> d;
      for (const auto& x : deps) d.push_back(gc.name + x);
      edges.emplace_back(gc.name + n, d);
    }
    graph(edges);
    // A failed ASSERT inside graph() returns only from graph(), so the test has to stop itself.
    if (HasFatalFailure()) return;
    const std::string root = gc.name + gc.root;
    // The walk is checked before the cascade changes any status. In the diamond D hangs off both B
    // and C but is expected once, and in the cycle the walk has to end when it meets A again.
    auto walked = collect_dependents(sc(), root);
    ASSERT_TRUE(walked) << walked.error().message();
    std::vector<std::string> want;
    for (const auto& x : gc.reached) want.push_back(gc.name + x);
    // Breadth first: each level before the next; within a level the order is the database's.
    ASSERT_EQ(sorted(*walked), sorted(want));
    // A chain has one job on each level, so its order is fixed and can be compared exactly. In the
    // diamond B and C share a level and may come in either order.
    if (gc.name == "chain") EXPECT_EQ(*walked, want);

    auto cancelled = cascade(root);
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(sorted(*cancelled), sorted(want));
    for (const auto& id : want) {
      auto j = job(id);
      ASSERT_TRUE(j) << id;
      EXPECT_EQ(j->status, JobStatus::Cancelled) << id;
      // The message names the root of the cascade, not the direct dependency: chainC waits on
      // chainB, yet its error ends in chainA.
      EXPECT_EQ(j->error, "dependency cancelled: " + root) << id;
      EXPECT_EQ(j->completed_at, 5555);
    }
    // In the cycle case the root is its own indirect dependent, and it still has to stay pending.
    auto r = job(root);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, JobStatus::Pending) << "the root is ended by its own caller";
  }
}

TEST_P(DependencyTest, CascadeOnlyCancelsPendingJobsOfTheNamespace) {
  graph({{"A", {}}, {"B", {"A"}}}, std::string("ns1"));
  Job other = make_job(JobStatus::Pending, std::string("ns2"));
  other.id = "X";
  KESTAL_OK(put_live(sc(), other));
  // X is pending but in ns2, and R is in ns1 but running. Each of the two conditions thus has a
  // job that it alone spares.
  Job running = make_job(JobStatus::Running, std::string("ns1"));
  running.id = "R";
  KESTAL_OK(put_live(sc(), running));
  KESTAL_OK(insert_dependencies(sc(), "X", std::vector<std::string>{"A"}));
  KESTAL_OK(insert_dependencies(sc(), "R", std::vector<std::string>{"A"}));
  auto cancelled = cascade("A", std::string("ns1"));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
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
      KESTAL_OK(d.archived ? put_archived(sc(), j) : put_live(sc(), j));
      ids.push_back(j.id);
    }
    // These ids get an edge but no job, which sets up a dependency without a row in either table.
    for (const auto& m : tc.missing) ids.push_back(tc.name + m);
    Job waiting = make_job();
    waiting.id = tc.name + "-waiting";
    KESTAL_OK(put_live(sc(), waiting));
    KESTAL_OK(insert_dependencies(sc(), waiting.id, ids));
    auto ok = dependencies_satisfied(sc(), waiting.id);
    ASSERT_TRUE(ok) << ok.error().message();
    // An empty dependency list counts as satisfied, while one unfinished dependency is enough to
    // block: in one_of_two_pending c1 is complete and p1 still holds the job back. A missing row
    // blocks too, because nothing shows that the job succeeded.
    EXPECT_EQ(*ok, tc.satisfied);
  }
}

TEST_P(DependencyTest, PurgeKeepsAFailedDependencyUnmetAndReleasesACompletedOne) {
  Job failed = make_job(JobStatus::Dead);
  failed.completed_at = 10;
  Job done = make_job(JobStatus::Complete);
  done.completed_at = 10;
  KESTAL_OK(put_archived(sc(), failed));
  KESTAL_OK(put_archived(sc(), done));
  Job on_failed = make_job();
  Job on_done = make_job();
  KESTAL_OK(put_live(sc(), on_failed));
  KESTAL_OK(put_live(sc(), on_done));
  KESTAL_OK(insert_dependencies(sc(), on_failed.id, std::vector<std::string>{failed.id}));
  KESTAL_OK(insert_dependencies(sc(), on_done.id, std::vector<std::string>{done.id}));

  // A dependency without a row counts as unmet, as the row_gone case above shows. The purge
  // therefore has to treat the two jobs differently: the dependent of the completed one must be
  // free to run afterwards, the dependent of the dead one must not.
  auto purged = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
    return purge_job_related_rows(tx, std::vector<std::string>{failed.id, done.id}, false);
  });
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 2u);
  auto a = dependencies_satisfied(sc(), on_failed.id);
  auto b = dependencies_satisfied(sc(), on_done.id);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(*a) << "a dependency that ended without success stays unmet after its purge";
  EXPECT_TRUE(*b);
}

TEST_P(DependencyTest, ListingsHonourTheNamespace) {
  graph({{"A", {}}, {"B", {"A"}}, {"C", {"A"}}}, std::string("ns1"));
  auto deps = get_dependencies(sc(), "B", std::nullopt);
  ASSERT_TRUE(deps);
  EXPECT_EQ(*deps, std::vector<std::string>{"A"});
  auto dependents = get_dependents(sc(), "A", std::string("ns1"));
  ASSERT_TRUE(dependents);
  EXPECT_EQ(sorted(*dependents), (std::vector<std::string>{"B", "C"}));
  // Asking from the wrong namespace succeeds with an empty list, so the answer looks the same as
  // for a job without dependents.
  auto hidden = get_dependents(sc(), "A", std::string("ns2"));
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->empty());
  auto unknown = get_dependencies(sc(), "never-enqueued", std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->empty());
}

TEST_P(DependencyTest, NewDependenciesAreCheckedAgainstBothTables) {
  struct Case {
    std::string name;
    bool archived;
    JobStatus status;
    std::optional<std::string> job_ns;
    std::optional<std::string> ns;
    bool accepted;
  };
  // Table and status count together: a Failed job is accepted while it is live but refused once
  // archived.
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
    KESTAL_OK(tc.archived ? put_archived(sc(), j) : put_live(sc(), j));
    // An absent namespace here means a job without one, not any namespace: a dependency in "a" is
    // refused for a caller with none, even when it is archived as complete.
    auto r = check_new_dependencies(sc(), std::vector<std::string>{j.id}, tc.ns);
    EXPECT_EQ(r.has_value(), tc.accepted);
    // A wrong status and a wrong namespace give the same kind and text, so the error does not
    // reveal which of them applied.
    if (!r) {
      EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
      EXPECT_EQ(r.error().text(), kDependencyRefused);
    }
  }
  // An id found in neither table is refused, whereas get_dependencies answers an unknown id with
  // an empty list.
  auto missing = check_new_dependencies(sc(), std::vector<std::string>{"nope"}, std::nullopt);
  EXPECT_FALSE(missing.has_value());
}

KESTAL_BOTH_DIALECTS(DependencyTest);

}  // namespace
}  // namespace kestal::storage::ops
