// Execution claims and the fence, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <set>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/common/random.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/storage/sql_common/claims.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::count_rows;
using testing::make_job;
using testing::put_live;
using testing::sql_conn;

// Checks how a worker takes, loses and gives up the claim on a job, and how the fence decides
// whether a worker may still commit its work. The tests act through claim(), claim_batch() or the
// storage functions and then read the row with stored(), because a refused call must also leave
// the row as it was. The fence tests change one condition at a time from a state that passes, and
// run the advisory check before the transactional one, which may write a claim. A derived fixture
// uses two connections to test the row lock.
class ClaimsTest : public kestal::testing::DialectTest {
 protected:
  // Two layers of result: the outer one fails on a storage error, the inner one is empty when the
  // claim is already held and otherwise carries the new epoch.
  Result<std::optional<std::int64_t>> claim(kestal::testing::AnyConn& c, const std::string& id, const std::string& owner,
                                            std::int64_t now) {
    return claim_execution(sql_conn(c), id, owner, now);
  }
  Result<std::vector<std::optional<std::int64_t>>> claim_batch(kestal::testing::AnyConn& c,
                                                               const std::vector<std::string>& ids,
                                                               const std::string& owner, std::int64_t now) {
    return claim_executions(sql_conn(c), ids, owner, now);
  }
  // (worker_id, claimed_at, epoch) of a claim row, if any.
  struct Stored {
    std::string owner;
    std::int64_t claimed_at;
    std::optional<std::int64_t> epoch;
  };
  std::optional<Stored> stored(SqlConn c, const std::string& id) {
    // The two databases write placeholders differently, $1 against ?, so the text depends on the
    // connection.
    sql::Statement st{c.postgres() ? "SELECT worker_id, claimed_at, epoch FROM execution_claims WHERE job_id = $1"
                                   : "SELECT worker_id, claimed_at, epoch FROM execution_claims WHERE job_id = ?",
                      {sql::text(id)}, false};
    auto rows = c.query(st);
    EXPECT_TRUE(rows.has_value());
    // A failed query and an absent row both end as nullopt, but the failed query has already been
    // recorded as a test failure above.
    if (!rows || rows->empty()) return std::nullopt;
    const auto& r = rows->rows[0];
    // The epoch is read as optional because a claim row may hold a null there, as the
    // stored_epoch_null fence case does.
    return Stored{*r.text(0), *r.i64(1), *r.opt_i64(2)};
  }
};

TEST_P(ClaimsTest, SingleClaimIsTakenOnceAndNeverOverwritten) {
  auto c = conn();
  ASSERT_OK(c);
  auto first = claim(*c, "job-1", "w1", 500);
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_GE(**first, 0);
  // Losing is a normal answer, not an error: the call succeeds and its optional is empty. The row
  // must still show w1 and 500 afterwards, not w2 and 900.
  auto second = claim(*c, "job-1", "w2", 900);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  auto s = stored(sql_conn(*c), "job-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->owner, "w1");
  EXPECT_EQ(s->claimed_at, 500);
  EXPECT_EQ(s->epoch, *first);
}

TEST_P(ClaimsTest, EpochIsTheRandomValueShiftedRight) {
  auto c = conn();
  ASSERT_OK(c);
  // With all 64 bits set, a shift right by one gives 2^63 - 1, the largest signed 64-bit value.
  // Without the shift the same bits would read as -1, and an epoch must not be negative.
  ScopedRandomSource all_ones([] { return ~std::uint64_t{0}; });
  auto e = claim(*c, "job-max", "w1", 1);
  ASSERT_TRUE(e && e->has_value());
  EXPECT_EQ(**e, std::numeric_limits<std::int64_t>::max());
}

TEST_P(ClaimsTest, BatchAnswersInInputOrderAndSkipsHeldClaims) {
  auto c = conn();
  ASSERT_OK(c);
  ASSERT_TRUE(claim(*c, "b", "other", 10));
  auto got = claim_batch(*c, {"a", "b", "c", "d"}, "w1", 777);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_FALSE((*got)[1].has_value());
  std::set<std::int64_t> epochs;
  // Positions 0, 2 and 3 are a, c and d. Position 1 is b, which was held before the batch and has
  // to come back empty in its own place, not be dropped from the answer.
  for (std::size_t i : {0u, 2u, 3u}) {
    ASSERT_TRUE((*got)[i].has_value()) << i;
    epochs.insert(*(*got)[i]);
  }
  EXPECT_EQ(epochs.size(), 3u) << "every job gets its own epoch";
  auto sc = sql_conn(*c);
  for (const char* id : {"a", "c", "d"}) {
    auto s = stored(sc, id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ(s->owner, "w1");
    EXPECT_EQ(s->claimed_at, 777);
  }
  EXPECT_EQ(stored(sc, "b")->owner, "other");
  auto empty = claim_batch(*c, {}, "w1", 1);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(ClaimsTest, LargeBatchSpansSeveralInsertChunks) {
  auto c = conn();
  ASSERT_OK(c);
  std::vector<std::string> ids;
  for (int i = 0; i < 6001; ++i) ids.push_back("job-" + std::to_string(i));
  // One id deep in the list is held beforehand. If answers slipped out of step with the input
  // where the insert is split, the empty one would turn up at an index other than 5500.
  ASSERT_TRUE(claim(*c, ids[5500], "other", 1));
  auto got = claim_batch(*c, ids, "w1", 5);
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ((*got)[i].has_value(), i != 5500) << i;
  // 6001 ids less the one held by the other worker leaves 6000 rows for w1.
  EXPECT_EQ(count_rows(sql_conn(*c), "execution_claims", "worker_id = 'w1'"), 6000);
}

TEST_P(ClaimsTest, ReclaimIsACompareAndSetOnTheOwner) {
  auto c = conn();
  ASSERT_OK(c);
  auto sc = sql_conn(*c);
  auto first = claim(*c, "j", "dead-worker", 100);
  ASSERT_TRUE(first && first->has_value());

  // The caller names the owner it believes is dead. The row says dead-worker, not someone-else, so
  // owner, time and epoch must all stay untouched.
  auto wrong = reclaim_execution(sc, "j", "someone-else", "me", 200);
  ASSERT_OK(wrong);
  EXPECT_FALSE(wrong->has_value());
  auto s = stored(sc, "j");
  EXPECT_EQ(s->owner, "dead-worker");
  EXPECT_EQ(s->claimed_at, 100);
  EXPECT_EQ(s->epoch, *first);

  auto taken = reclaim_execution(sc, "j", "dead-worker", "me", 300);
  ASSERT_TRUE(taken && taken->has_value());
  s = stored(sc, "j");
  EXPECT_EQ(s->owner, "me");
  EXPECT_EQ(s->claimed_at, 300);
  // The returned epoch has to be the stored one, since the fence refuses a new owner whose epoch
  // differs from the row.
  EXPECT_EQ(s->epoch, *taken);

  // After the first takeover the row belongs to "me", so the comparison with dead-worker no longer
  // matches. This is what lets only one of several rescuers win.
  auto again = reclaim_execution(sc, "j", "dead-worker", "other", 400);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value()) << "the second taker of one dead owner's claim loses";
  // A reclaim only takes over an existing row; for a job without a claim it reports no success.
  auto none = reclaim_execution(sc, "missing", "dead-worker", "me", 400);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(ClaimsTest, PurgeIsStrictAndSparesRunningJobs) {
  auto c = conn();
  ASSERT_OK(c);
  auto sc = sql_conn(*c);
  Job running = make_job(JobStatus::Running);
  Job pending = make_job(JobStatus::Pending);
  ASSERT_OK(put_live(sc, running));
  ASSERT_OK(put_live(sc, pending));
  ASSERT_TRUE(claim(*c, running.id, "w", 999));   // old, but its job still runs
  ASSERT_TRUE(claim(*c, pending.id, "w", 999));   // old, job not running: goes
  ASSERT_TRUE(claim(*c, "gone-job", "w", 999));   // old, job gone: goes
  ASSERT_TRUE(claim(*c, "at-cutoff", "w", 1000)); // at the cutoff: stays
  // The cutoff is exclusive: 999 is old enough and 1000 is not. Of the three claims at 999 the one
  // with a running job is spared, which leaves a count of 2.
  auto n = purge_execution_claims(sc, 1000);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(stored(sc, running.id));
  EXPECT_FALSE(stored(sc, pending.id));
  EXPECT_FALSE(stored(sc, "gone-job"));
  EXPECT_TRUE(stored(sc, "at-cutoff"));
}

TEST_P(ClaimsTest, ClearWithANamespaceOnlyTouchesVisibleJobs) {
  auto c = conn();
  ASSERT_OK(c);
  auto sc = sql_conn(*c);
  Job j = make_job(JobStatus::Running, "ns1");
  ASSERT_OK(put_live(sc, j));
  ASSERT_TRUE(claim(*c, j.id, "w", 1));
  // A namespace that does not match makes the call do nothing and still succeed, so only the
  // stored row shows whether the claim was cleared.
  ASSERT_OK(clear_execution_claim(sc, j.id, std::string("ns2")));
  EXPECT_TRUE(stored(sc, j.id));
  ASSERT_OK(clear_execution_claim(sc, j.id, std::string("ns1")));
  EXPECT_FALSE(stored(sc, j.id));
  ASSERT_TRUE(claim(*c, "no-such-job", "w", 1));
  // Without a namespace no job row is needed, so a claim whose job does not exist can still be
  // cleared.
  ASSERT_OK(clear_execution_claim(sc, "no-such-job", std::nullopt));
  EXPECT_FALSE(stored(sc, "no-such-job"));
}

TEST_P(ClaimsTest, OrphanedClaimsArePairedWithTheirRunningJobs) {
  auto c = conn();
  ASSERT_OK(c);
  auto sc = sql_conn(*c);
  Job a = make_job(JobStatus::Running, "ns1");
  Job b = make_job(JobStatus::Running);
  ASSERT_OK(put_live(sc, a));
  ASSERT_OK(put_live(sc, b));
  ASSERT_TRUE(claim(*c, a.id, "dead", 1));
  ASSERT_TRUE(claim(*c, b.id, "live", 1));
  ASSERT_TRUE(claim(*c, "no-job", "dead", 1));

  // With an empty list of live workers every owner would look dead, and running jobs could be
  // taken from healthy workers. The listing therefore has to return nothing here.
  auto none = list_orphaned_claims(sc, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "no live worker: nothing is reported";

  const std::vector<std::string> live = {"live"};
  auto got = list_orphaned_claims(sc, live, std::nullopt);
  ASSERT_OK(got);
  // Only one of the three claims qualifies: the owner of b is in the live list, and "no-job" has
  // no running job to be paired with.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].first.id, a.id);
  EXPECT_EQ((*got)[0].second, "dead");
  auto other_ns = list_orphaned_claims(sc, live, std::string("ns2"));
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->empty());
}

// ---- the fence ----------------------------------------------------------------

struct FenceCase {
  std::string name;
  JobStatus status = JobStatus::Running;
  bool job_exists = true;
  std::optional<std::string> job_ns = "ns1";
  bool claim_exists = true;
  std::string claim_owner = "w1";
  std::optional<std::int64_t> claim_epoch = 100;
  // Equal to the retry_count of 2 that FenceMatrix stores on the job, so the cases with 1 and 3
  // stand for another attempt.
  std::int32_t attempt = 2;
  std::optional<std::int64_t> epoch = 100;
  std::optional<std::string> ns = "ns1";
  bool superseded = false;
};

// A FenceCase with its defaults passes the fence, so a case changes only what it tests and a wrong
// result points at that condition.
std::vector<FenceCase> fence_cases() {
  std::vector<FenceCase> v;
  auto add = [&](std::string name, auto change, bool superseded) {
    FenceCase c;
    c.name = std::move(name);
    change(c);
    c.superseded = superseded;
    v.push_back(c);
  };
  add("holds", [](FenceCase&) {}, false);
  add("job_missing", [](FenceCase& c) { c.job_exists = false; }, true);
  add("job_pending", [](FenceCase& c) { c.status = JobStatus::Pending; }, true);
  add("job_complete", [](FenceCase& c) { c.status = JobStatus::Complete; }, true);
  add("other_attempt", [](FenceCase& c) { c.attempt = 1; }, true);
  add("other_namespace", [](FenceCase& c) { c.ns = "ns2"; }, true);
  add("job_without_namespace", [](FenceCase& c) { c.job_ns = std::nullopt; }, true);
  // The namespace rule is one-sided: a caller without a namespace passes for a job in ns1, while a
  // caller in ns1 is refused for a job without one.
  add("caller_without_namespace", [](FenceCase& c) { c.ns = std::nullopt; }, false);
  add("other_owner", [](FenceCase& c) { c.claim_owner = "w2"; }, true);
  add("epochs_differ", [](FenceCase& c) { c.epoch = 101; }, true);
  // Epochs are compared only when both sides have one, so a null in the row or an absent value
  // from the caller does not count as a mismatch.
  add("stored_epoch_null", [](FenceCase& c) { c.claim_epoch = std::nullopt; }, false);
  add("caller_epoch_absent", [](FenceCase& c) { c.epoch = std::nullopt; }, false);
  add("claim_missing", [](FenceCase& c) { c.claim_exists = false; }, false);
  // A missing claim alone is tolerated, but the job row is still judged: attempt 3 against a
  // retry_count of 2 is refused.
  add("claim_missing_other_attempt", [](FenceCase& c) {
    c.claim_exists = false;
    c.attempt = 3;
  }, true);
  return v;
}

TEST_P(ClaimsTest, FenceMatrix) {
  for (const auto& fc : fence_cases()) {
    SCOPED_TRACE(fc.name);
    auto c = conn();
    ASSERT_OK(c);
    auto sc = sql_conn(*c);
    Job j = make_job(fc.status, fc.job_ns);
    j.retry_count = 2;
    if (fc.job_exists) {
      ASSERT_OK(put_live(sc, j));
    }
    if (fc.claim_exists) {
      // The row is written directly because claim() draws its own epoch, while the cases need
      // exactly 100 or a null.
      ASSERT_OK(sc.execute(statements::insert_execution_claim(
          sc.dialect(), statements::ClaimValues{j.id, fc.claim_owner, 5, fc.claim_epoch})));
    }
    const Fence f{j.id, "w1", fc.attempt, fc.epoch, fc.ns};
    // Here a lost claim is a successful answer of true. The transactional check below reports the
    // same state as a ClaimLost error, which also makes its transaction fail.
    auto superseded = check_fence(sc, f);
    ASSERT_OK(superseded);
    EXPECT_EQ(*superseded, fc.superseded);
    // The advisory check never writes a claim.
    EXPECT_EQ(stored(sc, j.id).has_value(), fc.claim_exists);

    auto in_tx = sc.write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
      return check_fence_in_tx(tx, f, FenceMode{.recreate = true, .lock = true}, 4242);
    });
    EXPECT_EQ(in_tx.has_value(), !fc.superseded);
    if (!in_tx) {
      EXPECT_EQ(in_tx.error().kind(), CoreError::Kind::ClaimLost);
      EXPECT_EQ(in_tx.error().text(), j.id);
    } else {
      // The value returned is the namespace of the job, not of the caller: in
      // caller_without_namespace the fence has none and the answer is still ns1.
      EXPECT_EQ(*in_tx, fc.job_ns);
      auto s = stored(sc, j.id);
      ASSERT_TRUE(s) << "a passing step commit leaves a claim row";
      // Only claim_missing gets here. Its row has to be recreated from the fence and the time
      // passed in: owner w1, claimed_at 4242 and epoch 100.
      if (!fc.claim_exists) {
        EXPECT_EQ(s->owner, "w1");
        EXPECT_EQ(s->claimed_at, 4242);
        EXPECT_EQ(s->epoch, fc.epoch);
      }
    }
  }
}

// SQLite holds the whole database under BEGIN IMMEDIATE: only PostgreSQL has a row lock to test.
class ClaimsRowLockTest : public ClaimsTest {};

TEST_P(ClaimsRowLockTest, LockedFenceHoldsTheJobRowUntilTheTransactionEnds) {
  auto a = conn();
  auto b = conn();
  ASSERT_TRUE(a && b);
  Job j = make_job(JobStatus::Running);
  ASSERT_OK(put_live(sql_conn(*a), j));
  // NOWAIT makes a blocked query fail at once. Without it the second connection would wait for a
  // transaction that cannot end until this same thread returns from the query.
  const sql::Statement grab{"SELECT id FROM jobs WHERE id = $1 FOR UPDATE NOWAIT", {sql::text(j.id)}, false};
  auto inside = sql_conn(*a).write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    // No claim exists for this job, and the fence carries neither epoch nor namespace, so the
    // decision rests on the job row, which is the row to be locked.
    auto held = check_fence_in_tx(tx, Fence{j.id, "w", 0, std::nullopt, std::nullopt}, FenceMode{.lock = true}, 1);
    if (!held) return std::unexpected(held.error());
    auto other = b->query(grab);
    EXPECT_FALSE(other.has_value()) << "another transaction must not take the judged row";
    return {};
  });
  ASSERT_OK(inside);
  // The same statement must succeed now, which shows that the earlier failure came from the lock
  // and not from the query.
  auto after = b->query(grab);
  EXPECT_OK(after);
}

KESTAL_BOTH_DIALECTS(ClaimsTest);
KESTAL_POSTGRES_ONLY(ClaimsRowLockTest);

}  // namespace
}  // namespace kestal::storage::sql_common
