// Claiming due jobs through the Storage seam, on each backend.
#include <gtest/gtest.h>

#include <functional>

#include "assert_ok.hpp"
#include "job_store_fixtures.hpp"

namespace kestal {
namespace {

using testing::JobStoreTest;
using testing::request;

constexpr std::int64_t kNow = 1'000'000;

class ClaimTest : public JobStoreTest {
 protected:
  Job due(std::string queue, std::int64_t scheduled_at, std::int32_t priority = 0,
          std::optional<std::string> ns = std::nullopt) {
    NewJob r = request(std::move(queue), std::move(ns));
    r.scheduled_at = scheduled_at;
    r.priority = priority;
    return must_insert(r);
  }
  std::vector<Job> batch(std::vector<std::string> queues, std::uint64_t limit, LifoQueues lifo = {},
                         std::optional<std::string> ns = std::nullopt) {
    auto got = storage().claim_batch(queues, kNow, ns, limit, lifo);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Job>{};
  }
  std::optional<Job> one(std::vector<std::string> queues, LifoQueues lifo = {},
                         std::optional<std::string> ns = std::nullopt) {
    auto got = storage().dequeue(queues, kNow, ns, lifo);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::nullopt;
  }
};

TEST_P(ClaimTest, OrderByPriorityThenScheduleThenId) {
  // Inserted in this order, so the ids ascend in it too.
  const Job low = due("q", 100, 0);
  const Job high_late = due("q", 300, 5);
  const Job high_early = due("q", 200, 5);
  const Job high_late_twin = due("q", 300, 5);
  struct Case {
    const char* name;
    bool lifo;
    std::vector<std::string> order;
  };
  std::vector<Case> cases = {
      {"fifo", false, {high_early.id, high_late.id, high_late_twin.id, low.id}},
      {"lifo", true, {high_late_twin.id, high_late.id, high_early.id, low.id}},
  };
  // Redis serves every queue in its own (fifo) order.
  if (is_redis()) cases.pop_back();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LifoQueues lifo = c.lifo ? LifoQueues{"q"} : LifoQueues{};
    std::vector<std::string> got;
    // One at a time through dequeue, the rest as one batch: the same order.
    auto first = one({"q"}, lifo);
    ASSERT_TRUE(first);
    got.push_back(first->id);
    for (const auto& j : batch({"q"}, 10, lifo)) got.push_back(j.id);
    EXPECT_EQ(got, c.order);
    // Put them back for the next case.
    if (!is_redis()) exec_sql("UPDATE jobs SET status = 0, started_at = NULL");
  }
}

TEST_P(ClaimTest, ClaimedJobIsRunningAndWhole) {
  const Job j = due("q", kNow);
  auto got = one({"q"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, j.id);
  EXPECT_EQ(got->status, JobStatus::Running);
  EXPECT_EQ(got->started_at, kNow);
  EXPECT_EQ(got->payload, j.payload);
  EXPECT_FALSE(one({"q"})) << "a job is claimed once";
}

// A job its worker took and never started goes back as if never claimed:
// Pending, its retry count as it was, no error row, the claim free for the
// next worker. Only the attempt that holds it may give it back.
TEST_P(ClaimTest, AnUnstartedJobGoesBackWithoutCostingAnAttempt) {
  struct Case {
    const char* name;
    std::function<void(Attempt&)> present;
    bool given_back;
  };
  const std::vector<Case> cases = {
      {"holder", [](Attempt&) {}, true},
      {"other_owner", [](Attempt& a) { a.owner = "w2"; }, false},
      {"other_epoch", [](Attempt& a) { *a.epoch ^= 1; }, false},
      {"earlier_attempt", [](Attempt& a) { a.number -= 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Job j = due("q", kNow);
    // One earlier attempt already ran and failed: the count is 1.
    auto first = one({"q"});
    ASSERT_TRUE(first);
    ASSERT_TRUE(storage().retry_job(j.id, kNow, std::nullopt, std::nullopt));
    auto taken = one({"q"});
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->id, j.id);
    auto epoch = storage().claim_execution(j.id, "w1");
    ASSERT_TRUE(epoch && *epoch);
    Attempt held{"w1", taken->retry_count, **epoch};
    c.present(held);

    auto back = storage().hand_back_job(j.id, kNow + 5, std::nullopt, held);
    auto after = storage().get_job(j.id, std::nullopt);
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->retry_count, 1) << "a hand-back never changes the count";
    if (!c.given_back) {
      ASSERT_FALSE(back) << "only the holding attempt gives the job back";
      EXPECT_TRUE(back.error().kind() == CoreError::Kind::ClaimLost ||
                  back.error().kind() == CoreError::Kind::JobNotFound)
          << back.error().message();
      EXPECT_EQ((*after)->status, JobStatus::Running);
      EXPECT_FALSE(*storage().claim_execution(j.id, "w2")) << "the claim stays with its holder";
      ASSERT_TRUE(storage().complete_job(j.id, std::nullopt, std::nullopt, std::nullopt));
      continue;
    }
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ((*after)->status, JobStatus::Pending);
    EXPECT_EQ((*after)->scheduled_at, kNow + 5);
    auto errors = storage().get_job_errors(j.id, std::nullopt);
    ASSERT_TRUE(errors) << errors.error().message();
    EXPECT_TRUE(errors->empty()) << "no attempt ran, so none failed";
    // Given back once: a second hand-back finds no Running job.
    auto again = storage().hand_back_job(j.id, kNow, std::nullopt, held);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().kind() == CoreError::Kind::ClaimLost ||
                again.error().kind() == CoreError::Kind::JobNotFound)
        << again.error().message();
    EXPECT_EQ((*storage().get_job(j.id, std::nullopt))->status, JobStatus::Pending);
    // The next worker claims it and its execution afresh.
    auto next = storage().dequeue(std::vector<std::string>{"q"}, kNow + 5, std::nullopt, LifoQueues{});
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->id, j.id);
    EXPECT_EQ((*next)->retry_count, 1);
    auto fresh = storage().claim_execution(j.id, "w2");
    ASSERT_TRUE(fresh && *fresh) << "the claim was released";
    ASSERT_TRUE(storage().complete_job(j.id, std::nullopt, std::nullopt, std::nullopt));
  }
}

TEST_P(ClaimTest, DueAndExpiryBoundaries) {
  const Job later = due("q", kNow + 1);
  EXPECT_FALSE(one({"q"})) << "due 1 ms after now";

  NewJob at_expiry = request("q");
  at_expiry.scheduled_at = kNow;
  at_expiry.expires_at = kNow;
  const Job runs = must_insert(at_expiry);
  auto claimed = one({"q"});
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, runs.id) << "expiring exactly now still runs";

  NewJob past = request("q");
  past.scheduled_at = kNow - 10;
  past.expires_at = kNow - 1;
  past.priority = 9;
  const Job expired = must_insert(past);
  const Job next = due("q", kNow - 5);
  auto got = one({"q"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, next.id) << "the expired job is passed over and the next one claimed";
  auto gone = must_get(expired.id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, JobStatus::Cancelled);
  EXPECT_EQ(gone->error, "expired before execution");
  EXPECT_EQ(gone->completed_at, kNow);
  auto archived = storage().list_jobs(static_cast<std::int32_t>(JobStatus::Cancelled), std::nullopt, std::nullopt,
                                      10, 0, std::nullopt);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(testing::ids_of(*archived), std::vector<std::string>{expired.id});
  (void)later;
}

TEST_P(ClaimTest, ExpiredJobsInTheWayAreCancelledUpToTheScanWindow) {
  // Ahead of three live jobs stand expired ones; each claim cancels those in
  // its way and still takes live jobs in order, as long as the live ones lie
  // inside its scan window (4 x wanted, 100 for dequeue).
  auto expired_job = [&](std::int64_t scheduled_at) {
    NewJob r = request("q");
    r.scheduled_at = scheduled_at;
    r.expires_at = kNow - 1;
    r.priority = 3;
    return must_insert(r);
  };
  std::vector<Job> expired;
  for (int i = 0; i < 5; ++i) expired.push_back(expired_job(10 + i));
  const Job a = due("q", 100);
  const Job b = due("q", 200);
  const Job c = due("q", 300);
  const Job d = due("q", 400);

  // Wanted 2, window 8: five expired then a and b.
  const auto two = batch({"q"}, 2);
  EXPECT_EQ(testing::ids_of(two), (std::vector<std::string>{a.id, b.id}));
  for (const auto& e : expired) {
    auto gone = must_get(e.id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, JobStatus::Cancelled) << "every expired job in the window is cancelled";
  }

  // Wanted 1, window 4: four expired fill it; the walk stops before c.
  for (int i = 0; i < 4; ++i) expired.push_back(expired_job(20 + i));
  EXPECT_TRUE(batch({"q"}, 1).empty()) << "the window held only expired jobs";
  for (std::size_t i = 5; i < expired.size(); ++i) {
    auto gone = must_get(expired[i].id);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, JobStatus::Cancelled);
  }
  // One expired beyond the first page, then c: the single claim reaches it.
  const Job late_expired = expired_job(30);
  auto got = one({"q"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, c.id);
  auto gone = must_get(late_expired.id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, JobStatus::Cancelled);
  const auto rest = batch({"q"}, 5);
  EXPECT_EQ(testing::ids_of(rest), std::vector<std::string>{d.id});
}

TEST_P(ClaimTest, BlockedJobsNeverFillTheWindow) {
  // A LIFO queue whose newest 120 jobs (more than a dequeue's scan) wait for
  // its oldest: the dependency must still be reached.
  const Job root = due("q", 10);
  std::vector<NewJob> dependents(120, request("q"));
  for (auto& d : dependents) {
    d.depends_on = {root.id};
    d.scheduled_at = 20;
    d.priority = 5;  // ahead of the root in either order
  }
  ASSERT_TRUE(storage().enqueue_batch(dependents));
  auto got = one({"q"}, {"q"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, root.id);
  EXPECT_TRUE(batch({"q"}, 5).empty()) << "dependents wait while the root runs";
}

TEST_P(ClaimTest, DependentsRunOnceTheDependencyCompletes) {
  Job dep = seed_job(10, JobStatus::Complete);
  seed_archived(dep);
  NewJob r = request("q");
  r.depends_on = {dep.id};
  r.scheduled_at = 10;
  const Job waiting = must_insert(r);
  auto got = one({"q"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, waiting.id);
}

TEST_P(ClaimTest, BatchServesQueuesInOrderUpToTheLimit) {
  std::vector<std::string> a, b;
  for (int i = 0; i < 3; ++i) a.push_back(due("A", 100 + i).id);
  for (int i = 0; i < 4; ++i) b.push_back(due("B", 100 + i).id);
  EXPECT_TRUE(batch({"A", "B"}, 0).empty());
  EXPECT_TRUE(batch({}, 5).empty());
  const auto got = testing::ids_of(batch({"A", "B"}, 5));
  EXPECT_EQ(got, (std::vector<std::string>{a[0], a[1], a[2], b[0], b[1]}));
  auto rest = one({"A", "B"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->id, b[2]);
  EXPECT_FALSE(one({}));
}

TEST_P(ClaimTest, NamespaceScopeIsExact) {
  const Job plain = due("q", 1);
  const Job in_n = due("q", 1, 0, "n");
  const Job in_m = due("q", 1, 0, "m");
  EXPECT_EQ(testing::ids_of(batch({"q"}, 10, {}, "n")), std::vector<std::string>{in_n.id});
  EXPECT_EQ(testing::ids_of(batch({"q"}, 10)), std::vector<std::string>{plain.id});
  auto m = one({"q"}, {}, "m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, in_m.id);
}

// Claims of different shapes (queues, namespace or none, order, one job or
// many, with or without leases) and different values (time, limit) in turn on
// one storage: each takes exactly the jobs its own arguments select, whatever
// the claim before it asked for.
TEST_P(ClaimTest, ClaimsOfDifferentShapesInTurnEachTakeTheirOwnJobs) {
  enum class Kind { Dequeue, Batch, LeasedOne, LeasedBatch };
  std::vector<std::string> a, b, n, l;
  for (int i = 0; i < 4; ++i) a.push_back(due("a", 100 + i).id);
  for (int i = 0; i < 2; ++i) b.push_back(due("b", 100 + i).id);
  for (int i = 0; i < 2; ++i) n.push_back(due("a", 100 + i, 0, "n").id);
  const std::string m = due("a", 100, 0, "m").id;
  const std::string late = due("a", kNow + 50).id;
  // Redis serves every queue in its own (fifo) order: the lifo queue is SQL only.
  if (!is_redis())
    for (int i = 0; i < 3; ++i) l.push_back(due("l", 100 + i).id);
  struct Step {
    Kind kind;
    std::vector<std::string> queues;
    std::optional<std::string> ns;
    bool lifo;
    std::uint64_t limit;
    std::int64_t now;
    std::vector<std::string> expected;
    bool lifo_queue = false;
  };
  const std::vector<Step> steps = {
      {Kind::Batch, {"a"}, std::nullopt, false, 2, kNow, {a[0], a[1]}},
      {Kind::Dequeue, {"a"}, "n", false, 1, kNow, {n[0]}},
      {Kind::LeasedBatch, {"b"}, std::nullopt, false, 1, kNow, {b[0]}},
      {Kind::Batch, {"a"}, "m", false, 5, kNow, {m}},
      {Kind::Dequeue, {"l"}, std::nullopt, true, 1, kNow, is_redis() ? std::vector<std::string>{} : std::vector{l[2]}, true},
      {Kind::LeasedOne, {"a"}, std::nullopt, false, 1, kNow, {a[2]}},
      {Kind::Batch, {"l"}, std::nullopt, false, 1, kNow, is_redis() ? std::vector<std::string>{} : std::vector{l[0]}, true},
      {Kind::Batch, {"a", "b"}, std::nullopt, false, 3, kNow, {a[3], b[1]}},
      {Kind::LeasedBatch, {"a"}, "n", false, 4, kNow, {n[1]}},
      {Kind::Batch, {"a"}, std::nullopt, false, 3, kNow + 100, {late}},
      {Kind::LeasedBatch, {"l"}, std::nullopt, true, 5, kNow, is_redis() ? std::vector<std::string>{} : std::vector{l[1]}, true},
      {Kind::Batch, {"a", "b", "l"}, std::nullopt, false, 10, kNow + 100, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    if (s.lifo_queue && is_redis()) continue;
    const LifoQueues lifo = s.lifo ? LifoQueues(s.queues.begin(), s.queues.end()) : LifoQueues{};
    std::vector<std::string> got;
    switch (s.kind) {
      case Kind::Dequeue: {
        auto one = storage().dequeue(s.queues, s.now, s.ns, lifo);
        ASSERT_OK(one);
        if (*one) got.push_back((*one)->id);
        break;
      }
      case Kind::Batch: {
        auto many = storage().claim_batch(s.queues, s.now, s.ns, s.limit, lifo);
        ASSERT_OK(many);
        got = testing::ids_of(*many);
        break;
      }
      case Kind::LeasedOne:
      case Kind::LeasedBatch: {
        auto leased = storage().claim_leased(s.queues, s.now, s.ns, s.limit, lifo, "w1", s.kind == Kind::LeasedOne);
        ASSERT_OK(leased);
        got = testing::ids_of(leased->jobs);
        ASSERT_OK(leased->epochs);
        EXPECT_EQ(leased->epochs->size(), got.size());
        break;
      }
    }
    EXPECT_EQ(got, s.expected);
  }
}

TEST_P(ClaimTest, FailingLaterQueueStillHandsOverEarlierClaims) {
  const Job a = due("A", 1);
  due("B", 1);
  // Any claim of a job in queue B fails inside the database.
  if (is_redis()) {
    // A store command that fails inside the claim script at B's job: its
    // dependency list is held under a key of the wrong type.
    auto ids = redis_space()->raw().strings({"ZRANGE", redis_space()->prefix() + "queue:B:pending", "0", "-1"});
    ASSERT_EQ(ids.size(), 1u);
    const storage::redis::Keys k(redis_space()->prefix());
    auto doc = redis_space()->raw().get(k.job(ids[0]));
    ASSERT_TRUE(doc);
    const std::string no_deps = R"("has_deps":false)";
    const auto at = doc->find(no_deps);
    ASSERT_NE(at, std::string::npos);
    doc->replace(at, no_deps.size(), R"("has_deps":true)");
    redis_space()->raw().cmd({"SET", k.job(ids[0]), *doc});
    redis_space()->raw().cmd({"SET", k.depends_on(ids[0]), "not a set"});
  } else if (is_postgres()) {
    exec_sql(
        "CREATE FUNCTION fail_b() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'queue B is broken'; END $$ "
        "LANGUAGE plpgsql; "
        "CREATE TRIGGER fail_b BEFORE UPDATE ON jobs FOR EACH ROW WHEN (NEW.queue = 'B') EXECUTE FUNCTION fail_b()");
  } else {
    exec_sql(
        "CREATE TRIGGER fail_b BEFORE UPDATE ON jobs WHEN NEW.queue = 'B' "
        "BEGIN SELECT RAISE(ABORT, 'queue B is broken'); END");
  }
  const auto got = batch({"A", "B"}, 5);
  EXPECT_EQ(testing::ids_of(got), std::vector<std::string>{a.id}) << "the claim of A is not stranded";
  // With nothing claimed before it, the failure is the answer.
  auto failed = storage().claim_batch(std::vector<std::string>{"B"}, kNow, std::nullopt, 5, {});
  EXPECT_FALSE(failed);
  auto single = storage().dequeue(std::vector<std::string>{"B"}, kNow, std::nullopt, {});
  EXPECT_FALSE(single);
}

// One stored job that cannot be decoded sits in the middle of a claim window:
// the claim sets it aside (Dead on the SQL backends, the unreadable set on
// Redis), cancels the job waiting on it, and claims the jobs around it; later
// claims pass it by.
TEST_P(ClaimTest, UnreadableJobInTheWindowIsSetAsideAndTheOthersClaimed) {
  struct Case {
    const char* name;
    bool redis_only;
    // Breaks the stored job `id` (the Redis text edit is applied to its document).
    std::string redis_from, redis_to;
  };
  const std::vector<Case> cases = {
      {"a count out of the 32-bit range", false, R"("retry_count":0)", R"("retry_count":1099511627776)"},
      {"a document without its due time", true, R"("scheduled_at":)", R"("scheduled":)"},
  };
  for (const auto& c : cases) {
    if (c.redis_only && !is_redis()) continue;
    SCOPED_TRACE(c.name);
    const std::string q = std::string("q-") + (c.redis_only ? "doc" : "range");
    const Job first = due(q, kNow - 30);
    const Job bad = due(q, kNow - 20);
    const Job last = due(q, kNow - 10);
    NewJob waits = request(q);
    waits.scheduled_at = kNow - 40;
    waits.depends_on = {bad.id};
    const Job waiting = must_insert(waits);
    if (auto* space = redis_space()) {
      const storage::redis::Keys k(space->prefix());
      auto doc = space->raw().get(k.job(bad.id));
      ASSERT_TRUE(doc);
      const auto at = doc->find(c.redis_from);
      ASSERT_NE(at, std::string::npos);
      doc->replace(at, c.redis_from.size(), c.redis_to);
      ASSERT_FALSE(space->raw().cmd({"SET", k.job(bad.id), *doc}).error());
    } else {
      auto conn = raw_conn();
      ASSERT_OK(conn);
      // PostgreSQL's column cannot hold the value: widen it as a drifted schema would.
      if (is_postgres()) {
        ASSERT_OK(conn->exec_script("ALTER TABLE jobs ALTER COLUMN retry_count TYPE BIGINT"));
      }
      ASSERT_OK(conn->exec_script("UPDATE jobs SET retry_count = 1099511627776 WHERE id = '" + bad.id + "'"));
    }
    const auto got = batch({q}, 3);
    EXPECT_EQ(testing::ids_of(got), (std::vector<std::string>{first.id, last.id}));
    EXPECT_TRUE(batch({q}, 3).empty()) << "the set-aside job is not offered again";
    auto dependent = must_get(waiting.id);
    ASSERT_TRUE(dependent);
    EXPECT_EQ(dependent->status, JobStatus::Cancelled) << "a job waiting on it is cancelled with it";
    EXPECT_EQ(dependent->error, "dependency failed: " + bad.id);
    if (auto* space = redis_space()) {
      const storage::redis::Keys k(space->prefix());
      EXPECT_EQ(space->raw().integer({"SISMEMBER", k.key({"jobs", "unreadable"}), bad.id}), 1);
      EXPECT_EQ(space->raw().integer({"SISMEMBER", k.status_set(JobStatus::Pending), bad.id}), 0);
      EXPECT_EQ(space->raw().integer({"SISMEMBER", k.status_set(JobStatus::Running), bad.id}), 0);
      EXPECT_FALSE(space->raw().score(k.queue_pending(q), bad.id));
    } else {
      auto conn = raw_conn();
      ASSERT_OK(conn);
      auto rows = conn->query(sql::Statement{"SELECT status, error FROM jobs WHERE id = '" + bad.id + "'", {}});
      ASSERT_OK(rows);
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ((*rows)[0].i64(0).value(), 4);
      const std::string error = (*rows)[0].text(1).value();
      EXPECT_NE(error.find("job " + bad.id + " could not be read and was set aside"), std::string::npos) << error;
    }
  }
}

// The expiry pass of maintenance is no claim: it ends the expired Pending
// jobs of every namespace, whatever the namespace of the scheduler running it.
TEST_P(ClaimTest, ExpiryPassReachesEveryNamespace) {
  std::vector<std::string> expired;
  for (const char* ns : {"a", "b"}) {
    NewJob r = request("q", std::string(ns));
    r.scheduled_at = kNow + 60'000;
    r.expires_at = kNow - 1;
    expired.push_back(must_insert(r).id);
  }
  NewJob later = request("q", std::string("b"));
  later.expires_at = kNow;
  const Job kept = must_insert(later);
  auto n = storage().expire_pending_jobs(kNow);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  for (const auto& id : expired) {
    auto j = must_get(id);
    ASSERT_TRUE(j) << id;
    EXPECT_EQ(j->status, JobStatus::Cancelled) << id;
    EXPECT_EQ(j->error, "expired") << id;
  }
  EXPECT_EQ(must_get(kept.id)->status, JobStatus::Pending);
}

// A claim with leases hands each claimed job over with the execution claim
// taken for the owner: an epoch the fence accepts, or none where another
// claim was there first; a single claim takes one job whatever the limit.
TEST_P(ClaimTest, LeasedClaimTakesTheExecutionClaimsWithTheJobs) {
  struct Case {
    const char* name;
    bool single;
    std::size_t claimed;
  };
  for (const Case& c : {Case{"single", true, 1}, Case{"batch", false, 3}}) {
    SCOPED_TRACE(c.name);
    const std::string queue = std::string("leased-") + c.name;
    const Job a = due(queue, 1);
    const Job held = due(queue, 2);
    const Job b = due(queue, 3);
    ASSERT_OK(storage().claim_execution(held.id, "other"));
    std::vector<std::string> order{a.id, held.id, b.id};
    auto got = storage().claim_leased(std::vector<std::string>{queue}, kNow, std::nullopt, 5, {}, "w1", c.single);
    ASSERT_OK(got);
    ASSERT_EQ(got->jobs.size(), c.claimed);
    ASSERT_OK(got->epochs);
    ASSERT_EQ(got->epochs->size(), c.claimed);
    for (std::size_t i = 0; i < c.claimed; ++i) {
      SCOPED_TRACE(order[i]);
      EXPECT_EQ(got->jobs[i].id, order[i]);
      EXPECT_EQ(got->jobs[i].status, JobStatus::Running);
      const auto& epoch = (*got->epochs)[i];
      if (order[i] == held.id) {
        EXPECT_FALSE(epoch) << "a claim already there is never overwritten";
        continue;
      }
      ASSERT_TRUE(epoch);
      auto superseded = storage().check_fence(order[i], Attempt{"w1", 0, *epoch}, std::nullopt);
      ASSERT_OK(superseded);
      EXPECT_FALSE(*superseded) << "the attempt holds the job under the epoch it was handed";
      auto other = storage().check_fence(order[i], Attempt{"w1", 0, *epoch ^ 1}, std::nullopt);
      ASSERT_OK(other);
      EXPECT_TRUE(*other);
    }
  }
}

// On the SQL backends the claim and its execution claims are one
// transaction: when an execution claim cannot be written, no job is claimed.
TEST_P(ClaimTest, ALeasedClaimThatCannotTakeItsLeasesClaimsNothing) {
  if (is_redis()) GTEST_SKIP() << "Redis takes the leases in the claim's script, where an insert cannot fail alone";
  const Job a = due("q", 1);
  if (is_postgres()) {
    exec_sql(
        "CREATE FUNCTION fail_claim() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'claims are broken'; END $$ "
        "LANGUAGE plpgsql; "
        "CREATE TRIGGER fail_claim BEFORE INSERT ON execution_claims FOR EACH ROW EXECUTE FUNCTION fail_claim()");
  } else {
    exec_sql(
        "CREATE TRIGGER fail_claim BEFORE INSERT ON execution_claims "
        "BEGIN SELECT RAISE(ABORT, 'claims are broken'); END");
  }
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "single" : "batch");
    auto got = storage().claim_leased(std::vector<std::string>{"q"}, kNow, std::nullopt, 5, {}, "w1", single);
    EXPECT_FALSE(got);
    EXPECT_EQ(must_get(a.id)->status, JobStatus::Pending) << "the claim rolled back with its lease";
  }
}

// On PostgreSQL a leased claim commits in the round trip that moves its jobs;
// should its checks then fail (here a trigger keeps one of the two jobs from
// moving), the committed jobs are handed back: Pending, no attempt spent, no
// claim left behind.
TEST_P(ClaimTest, ALeasedClaimThatFailsAfterItsCommitHandsItsJobsBack) {
  if (!is_postgres()) GTEST_SKIP() << "only PostgreSQL commits a claim together with its last statements";
  const Job a = due("q", 1);
  const Job b = due("q", 2);
  exec_sql("CREATE FUNCTION skip_move() RETURNS trigger AS $$ BEGIN "
           "IF NEW.id = '" + b.id + "' AND NEW.status = 1 THEN RETURN NULL; END IF; RETURN NEW; END $$ "
           "LANGUAGE plpgsql; "
           "CREATE TRIGGER skip_move BEFORE UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION skip_move()");
  auto got = storage().claim_leased(std::vector<std::string>{"q"}, kNow, std::nullopt, 5, {}, "w1", false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("claim moved 1 of 2 held jobs"), std::string::npos) << got.error().message();
  for (const Job& j : {a, b}) {
    auto back = must_get(j.id);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, JobStatus::Pending) << j.id;
    EXPECT_FALSE(back->started_at) << j.id;
    EXPECT_EQ(back->retry_count, 0) << j.id;
  }
  auto conn = raw_conn();
  ASSERT_OK(conn);
  auto claims = conn->query(sql::Statement{"SELECT COUNT(*) FROM execution_claims", {}});
  ASSERT_OK(claims);
  EXPECT_EQ((*claims)[0].i64(0).value(), 0);

  exec_sql("DROP TRIGGER skip_move ON jobs");
  auto again = storage().claim_leased(std::vector<std::string>{"q"}, kNow, std::nullopt, 5, {}, "w1", false);
  ASSERT_OK(again);
  EXPECT_EQ(testing::ids_of(again->jobs), (std::vector<std::string>{a.id, b.id}));
}

KESTAL_ALL_BACKENDS(ClaimTest);

}  // namespace
}  // namespace kestal
