// The end of an attempt (completion, retry, returns to Pending, progress) and
// cancellation, on SQLite and PostgreSQL.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/cancellation.hpp"
#include "kestal/storage/sql_common/claim_jobs.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/finish.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::count_rows;
using testing::make_job;
using testing::put_live;

// Seeds jobs and claims on the connection sc(), calls the storage function under test on that same
// connection, and reads the outcome back through job(), live() and claims(). get_job also finds
// archived jobs, so a job that job() returns while live() is false has moved from the jobs table
// to the archive. Most tests lean on that pair: an end that archives flips live(), while a refused
// call or a return to Pending leaves it true. The derived fixtures further down reuse these
// helpers on PostgreSQL.
class FinishTest : public kestal::testing::ConnDialectTest {
 protected:
  // A Running job at attempt 2 whose claim "w1" holds with epoch 7.
  Job running(std::optional<std::string> ns = std::nullopt) {
    // The fields set on the returned Job mirror the UPDATE below, so the copy a test holds agrees
    // with the stored row. That matters where the whole Job is handed on, as in the move to the
    // dead letters.
    Job j = make_job(JobStatus::Running, std::move(ns));
    j.retry_count = 2;
    j.started_at = 900;
    j.error = "earlier";
    EXPECT_TRUE(put_live(sc(), j));
    // A new job's insert leaves the run state out.
    EXPECT_TRUE(sc().execute(sql::Statement{
        "UPDATE jobs SET status = 1, retry_count = 2, started_at = 900, error = 'earlier' WHERE id = '" + j.id + "'",
        {}, false}));
    // The owner "w1" and epoch 7 written here have to agree with holder(), or every call made as
    // the holder would be refused.
    EXPECT_TRUE(sc().execute(
        statements::insert_execution_claim(sc().dialect(), statements::ClaimValues{j.id, "w1", 1, 7})));
    return j;
  }
  Job pending(std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(JobStatus::Pending, std::move(ns));
    EXPECT_TRUE(put_live(sc(), j));
    return j;
  }
  // Matches running() in all three parts: owner "w1", attempt number 2 (the stored retry_count)
  // and epoch 7. A change to one of these values has to be made in both places.
  static Attempt holder() { return Attempt{"w1", 2, 7}; }
  std::optional<Job> job(const std::string& id) {
    // Looks in any namespace, because none is passed. A failed lookup fails the test and then
    // reads as no job, so callers that dereference the result directly count on the job being
    // there.
    auto j = get_job(sc(), id, std::nullopt);
    EXPECT_TRUE(j.has_value()) << j.error().message();
    return j ? *j : std::nullopt;
  }
  // Counts rows of the jobs table only, so an archived job is not live even though job() still
  // finds it.
  bool live(const std::string& id) { return count_rows(sc(), "jobs", "id = '" + id + "'") == 1; }
  std::int64_t claims(const std::string& id) { return count_rows(sc(), "execution_claims", "job_id = '" + id + "'"); }
  // The child waits for the parent. The assertion returns from this helper alone, so after a
  // failed insert the calling test goes on with the failure recorded.
  void depend(const std::string& child, const std::string& parent) {
    ASSERT_OK(insert_dependencies(sc(), child, std::vector<std::string>{parent}));
  }
};

TEST_P(FinishTest, CompletionArchivesTheRunningJobWithItsResult) {
  Job j = running();
  ASSERT_OK(complete_job(sc(), j.id, Bytes{1, 2}, std::nullopt, holder(), 5000));
  auto done = job(j.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->completed_at, 5000);
  EXPECT_EQ(done->result, (Bytes{1, 2}));
  EXPECT_EQ(done->started_at, 900) << "the other fields stay as read";
  EXPECT_EQ(done->error, "earlier");
  EXPECT_FALSE(live(j.id));
  EXPECT_EQ(claims(j.id), 0);

  // With no attempt passed there is no fence to fail. The refusal comes from the job no longer
  // being Running, hence JobNotFound and not ClaimLost.
  auto again = complete_job(sc(), j.id, std::nullopt, std::nullopt, std::nullopt, 6000);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_EQ(again.error().message(), "job not found: " + j.id);

  // A job that exists but is Pending gets the same error as one that is gone, and it must stay
  // live and untouched.
  Job p = pending();
  auto not_running = complete_job(sc(), p.id, std::nullopt, std::nullopt, std::nullopt, 6000);
  ASSERT_FALSE(not_running);
  EXPECT_EQ(not_running.error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_TRUE(live(p.id));

  // The same call is made twice with only the namespace changed, "b" and then "a", so the first
  // refusal can come from nothing but the namespace.
  Job other = running("a");
  auto wrong_ns = complete_job(sc(), other.id, std::nullopt, std::string("b"), std::nullopt, 6000);
  ASSERT_FALSE(wrong_ns);
  EXPECT_EQ(wrong_ns.error().kind(), CoreError::Kind::JobNotFound);
  ASSERT_OK(complete_job(sc(), other.id, std::nullopt, std::string("a"), std::nullopt, 6000));
  EXPECT_EQ(job(other.id)->result, std::nullopt) << "no result clears it";
}

// Each way of ending an attempt, fenced inside its own transaction: a stale
// attempt changes nothing, the attempt that holds the job goes through.
struct EndCase {
  std::string name;
  // Takes the whole Job besides the attempt because the dead-letter move needs it; the other ends
  // use only its id.
  std::function<Result<void>(SqlConn, const Job&, const Attempt&)> end;
  JobStatus holds_status;  // where the holder's call leaves the job
  // True when the holder's call moves the job out of the jobs table. The two ends that return to
  // Pending keep it live.
  bool archived;
};

std::vector<EndCase> end_cases() {
  // In each call 50 is the current time, and in retry and reschedule 80 is the time the job is
  // next scheduled for.
  return {
      {"complete", [](SqlConn c, const Job& j, const Attempt& a) {
         return complete_job(c, j.id, Bytes{1}, std::nullopt, a, 50);
       }, JobStatus::Complete, true},
      {"retry", [](SqlConn c, const Job& j, const Attempt& a) {
         // Raises the retry count, while the reschedule in the next entry keeps it. Both leave the
         // job Pending, so this table cannot tell them apart; the retry and reschedule test does.
         return retry_job(c, j.id, 80, std::nullopt, a, 50);
       }, JobStatus::Pending, false},
      {"reschedule", [](SqlConn c, const Job& j, const Attempt& a) {
         return reschedule_job(c, j.id, 80, std::nullopt, a, 50);
       }, JobStatus::Pending, false},
      {"mark_cancelled", [](SqlConn c, const Job& j, const Attempt& a) {
         return mark_cancelled(c, j.id, std::nullopt, a, 50);
       }, JobStatus::Cancelled, true},
      {"dead_letter", [](SqlConn c, const Job& j, const Attempt& a) -> Result<void> {
         // The other ends take the attempt as an argument, but this one carries its fence inside
         // the move, built from the job id, the attempt and no namespace. The lambda spells out
         // its return type because the empty braces it returns give nothing to deduce one from.
         KESTAL_TRY(move_to_dead_letter(c, j, DeadLetterMove{"boom", {}, false, fence_of(j.id, a, std::nullopt)}, 50));
         return {};
       }, JobStatus::Dead, true},
  };
}

struct StaleCase {
  std::string name;
  Attempt attempt;
};

TEST_P(FinishTest, EveryEndIsFencedInItsOwnTransaction) {
  // Each entry differs from holder() in exactly one field, so every part of the fence is tested on
  // its own. Attempt numbers 1 and 3 around the stored 2 show that the number must be equal, not
  // merely recent enough.
  const std::vector<StaleCase> stale = {
      {"other_owner", Attempt{"w2", 2, 7}},
      {"other_epoch", Attempt{"w1", 2, 8}},
      {"earlier_attempt", Attempt{"w1", 1, 7}},
      {"later_attempt", Attempt{"w1", 3, 7}},
  };
  for (const auto& ec : end_cases()) {
    for (const auto& s : stale) {
      SCOPED_TRACE(ec.name + "/" + s.name);
      // A fresh job for each pairing keeps a call that wrongly went through from affecting the
      // pairs after it.
      Job j = running();
      auto r = ec.end(sc(), j, s.attempt);
      ASSERT_FALSE(r);
      // The job exists and is Running, so the error has to say that the attempt lost its claim,
      // not that the job was not found.
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
      auto now = job(j.id);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->status, JobStatus::Running);
      // Unchanged status, retry count, live row and claim together show that the refused call left
      // no partial write behind.
      EXPECT_EQ(now->retry_count, 2);
      EXPECT_TRUE(live(j.id));
      EXPECT_EQ(claims(j.id), 1);
    }
    SCOPED_TRACE(ec.name + "/holder");
    Job j = running();
    ASSERT_OK(ec.end(sc(), j, holder()));
    auto now = job(j.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, ec.holds_status);
    // Ends that archive must remove the live row, and ends that return to Pending must keep it.
    EXPECT_EQ(live(j.id), !ec.archived);
    // An epoch-less attempt of the same owner and number passes a claim with an epoch.
    Job k = running();
    ASSERT_OK(ec.end(sc(), k, Attempt{"w1", 2, std::nullopt}));
  }
}

TEST_P(FinishTest, AnEndWithoutAClaimRowStillNeedsTheRunningAttempt) {
  for (const auto& ec : end_cases()) {
    SCOPED_TRACE(ec.name);
    Job j = running();
    // With the claim row gone, only the job row is left to check an attempt against.
    ASSERT_OK(sc().execute(statements::delete_execution_claim(sc().dialect(), j.id)));
    // Owner and epoch are the right ones here. Only the attempt number is off, 1 against the
    // stored retry_count of 2, and that alone must be enough to refuse the call.
    auto stale = ec.end(sc(), j, Attempt{"w1", 1, 7});
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind(), CoreError::Kind::ClaimLost);
    // A claim row that has gone does not shut out the attempt that is still the running one.
    ASSERT_OK(ec.end(sc(), j, holder()));
    EXPECT_EQ(claims(j.id), 0) << "the fence of an end never writes a claim";
  }
}

TEST_P(FinishTest, BatchCompletionCompletesTheValidItemsAndReportsTheStale) {
  Job a = running();
  Job b = pending();
  Job c = running();
  Job d = running("other");
  // The order of the items matters. Job a comes back after it has completed, and c's refused item
  // comes before its valid one, so a refusal must not spoil a later item of the same job. The
  // numbers 11 to 17 are wall times, all different so that a metric row can be traced to its item.
  const std::vector<CompletedJob> items = {
      {a.id, "task", Bytes{1}, 11, holder()},
      {b.id, "task", Bytes{2}, 12, std::nullopt},           // not Running
      {c.id, "task", Bytes{3}, 13, Attempt{"w9", 2, 7}},   // another owner's result
      {"missing", "task", std::nullopt, 14, std::nullopt},  // gone
      {d.id, "task", Bytes{4}, 15, std::nullopt},           // another namespace
      {a.id, "task", Bytes{5}, 16, std::nullopt},           // already completed above
      {c.id, "task", Bytes{6}, 17, holder()},
  };
  // An empty string is a namespace of its own and not the same as passing none, which would match
  // every job.
  auto stale = complete_jobs(sc(), items, std::string(""), 7000);
  // The empty namespace matches no job here: everything is stale.
  ASSERT_TRUE(stale) << stale.error().message();
  // The list has one entry for each stale item, so the ids of a and c, which occur twice in the
  // batch, are counted twice here.
  EXPECT_EQ(stale->size(), items.size());
  // No metric is written for a stale item. The jobs are untouched as well, which lets the next
  // call run on the same items.
  EXPECT_EQ(count_rows(sc(), "task_metrics"), 0);

  stale = complete_jobs(sc(), items, std::nullopt, 7000);
  ASSERT_TRUE(stale) << stale.error().message();
  // The ids come in item order: b is Pending, c was offered by another owner, "missing" does not
  // exist, and the second a finds its job completed by the first. d is not stale this time,
  // because no namespace is asked for.
  EXPECT_EQ(*stale, (std::vector<std::string>{b.id, c.id, "missing", a.id}));
  // The first item for a wins, so its result stays 1 and does not become 5. For c the refused 3
  // leaves no trace and the holder's 6 is stored.
  EXPECT_EQ(job(a.id)->result, Bytes{1});
  EXPECT_EQ(job(c.id)->result, Bytes{6});
  EXPECT_EQ(job(d.id)->status, JobStatus::Complete);
  EXPECT_EQ(job(b.id)->status, JobStatus::Pending);
  // One metric for each completed item: a, c and d.
  EXPECT_EQ(count_rows(sc(), "task_metrics"), 3);
  EXPECT_EQ(count_rows(sc(), "task_metrics", "job_id = '" + d.id + "' AND namespace = 'other' AND wall_time_ns = 15"), 1);

  // An empty batch is a success with nothing stale, not an error.
  auto none = complete_jobs(sc(), std::vector<CompletedJob>{}, std::nullopt, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// On SQLite a batch's completion reads and deletes its jobs through
// statements whose prepared forms the connection keeps, however long the
// batch: a batch as long as one before it prepares nothing. SQLite asks an
// authorizer about what each statement does as it prepares it, and only then
// (the transaction's BEGIN and COMMIT, run as text, are left out). (PostgreSQL's
// job path: JobPathPreparedTest.)
TEST_P(FinishTest, ABatchCompletesThroughStatementsPreparedOnce) {
  // Has to come before the connection is used as a SQLite one in the next step.
  if (is_postgres()) GTEST_SKIP() << "SQLite's prepared forms; PostgreSQL's are checked below";
  sqlite3* db = held().sqlite()->handle();
  std::uint64_t prepared = 0;  // the authorizer's calls
  // SQLite takes a plain function pointer here, so the lambda cannot capture anything and reaches
  // the counter through the user pointer. Returning SQLITE_OK lets every action go ahead; the
  // callback only counts.
  const auto count = [](void* n, int action, const char*, const char*, const char*, const char*) {
    if (action != SQLITE_TRANSACTION && action != SQLITE_SAVEPOINT) ++*static_cast<std::uint64_t*>(n);
    return SQLITE_OK;
  };
  // The authorizer stays set on the connection until it is replaced, so the counter also rises for
  // the statements of the helpers. The test therefore compares two readings and never uses the
  // total.
  ASSERT_EQ(sqlite3_set_authorizer(db, count, &prepared), SQLITE_OK);
  constexpr std::size_t kJobs = 40;  // lists of ids longer than the kept forms' longest
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    std::vector<CompletedJob> items;
    for (std::size_t i = 0; i < kJobs; ++i) items.push_back({running().id, "task", Bytes{1}, 10, holder()});
    // Read after the jobs are seeded, so that the statements running() sends are left out of the
    // difference.
    const std::uint64_t before = prepared;
    auto stale = complete_jobs(sc(), items, std::nullopt, 7000);
    ASSERT_OK(stale);
    EXPECT_TRUE(stale->empty());
    // Only the second round is held to zero, because the first may still have to prepare the forms
    // that the connection then keeps. The std::string makes this compare the text and not two
    // pointers.
    if (round == std::string("second")) {
      EXPECT_EQ(prepared - before, 0u) << "statements prepared afresh";
    }
    for (const auto& item : items) {
      EXPECT_EQ(job(item.job_id)->status, JobStatus::Complete);
      EXPECT_EQ(claims(item.job_id), 0);
    }
  }
  // The callback writes to a local variable, so it has to be taken off before that variable goes
  // out of scope.
  sqlite3_set_authorizer(db, nullptr, nullptr);
}

TEST_P(FinishTest, RetryRescheduleAndRequeueReturnToPending) {
  Job j = running();
  // A retry starts the job afresh: the count goes from 2 to 3, the start time and the error are
  // cleared, and the claim is deleted.
  ASSERT_OK(retry_job(sc(), j.id, 4000, std::nullopt, std::nullopt, 1));
  auto r = job(j.id);
  EXPECT_EQ(r->status, JobStatus::Pending);
  EXPECT_EQ(r->retry_count, 3);
  EXPECT_EQ(r->scheduled_at, 4000);
  EXPECT_EQ(r->started_at, std::nullopt);
  EXPECT_EQ(r->error, std::nullopt);
  EXPECT_EQ(claims(j.id), 0);
  auto twice = retry_job(sc(), j.id, 4000, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(twice) << "a job already back in Pending is not retried again";
  EXPECT_EQ(twice.error().kind(), CoreError::Kind::JobNotFound);

  Job k = running("a");
  auto wrong_ns = retry_job(sc(), k.id, 1, std::string("b"), std::nullopt, 1);
  ASSERT_FALSE(wrong_ns);
  EXPECT_EQ(wrong_ns.error().kind(), CoreError::Kind::JobNotFound);
  // The refused retry above must have left k Running, or this call would find nothing to put back.
  ASSERT_OK(reschedule_job(sc(), k.id, 3000, std::string("a"), std::nullopt, 1));
  auto rs = job(k.id);
  EXPECT_EQ(rs->status, JobStatus::Pending);
  // Unlike a retry, a reschedule does not use up an attempt, so the count stays at 2.
  EXPECT_EQ(rs->retry_count, 2);
  EXPECT_EQ(rs->scheduled_at, 3000);
  EXPECT_EQ(claims(k.id), 1) << "reschedule leaves the claim to the caller";
  auto gone = reschedule_job(sc(), "missing", 1, std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CoreError::Kind::JobNotFound);

  Job q = running();
  // Sets the cancel flag so that the check below can see the requeue clear it. Otherwise the next
  // run would begin with a cancellation already requested.
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET cancel_requested = 1 WHERE id = '" + q.id + "'", {}, false}));
  // The outer result tells whether the call failed and the inner bool whether a Running job was
  // put back, so both are checked.
  auto back = requeue_job(sc(), q.id, 2500);
  ASSERT_TRUE(back && *back);
  auto rq = job(q.id);
  EXPECT_EQ(rq->status, JobStatus::Pending);
  EXPECT_FALSE(rq->cancel_requested);
  EXPECT_EQ(rq->scheduled_at, 2500);
  EXPECT_EQ(rq->retry_count, 2);
  EXPECT_EQ(claims(q.id), 0);
  // q is Pending by now. Requeue answers false for that, where retry and reschedule return
  // JobNotFound.
  auto not_running = requeue_job(sc(), q.id, 2500);
  ASSERT_TRUE(not_running);
  EXPECT_FALSE(*not_running);
}

TEST_P(FinishTest, ProgressIsCheckedBeforeTheStatement) {
  Job j = running("a");
  ASSERT_OK(update_progress(sc(), j.id, 100, std::string("a")));
  EXPECT_EQ(job(j.id)->progress, 100);
  // Together with the 100 above, this shows that both ends of the range are allowed.
  ASSERT_OK(update_progress(sc(), j.id, 0, std::nullopt));
  // The nearest values outside the range on either side, and the lowest the type can hold. The job
  // exists, so the error can only come from the range check.
  for (std::int32_t bad : {101, -1, INT32_MIN}) {
    auto r = update_progress(sc(), j.id, bad, std::nullopt);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().message(), "progress must be between 0 and 100");
  }
  // The progress value 5 is valid, so these two calls get past the range check and fail on the job
  // itself. An unknown id and a wrong namespace give the same error.
  for (const auto& [id, ns] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"missing", std::nullopt}, {j.id, std::string("b")}}) {
    auto r = update_progress(sc(), id, 5, ns);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::JobNotFound);
  }
}

TEST_P(FinishTest, CancelTakesPendingJobsAndTheirDependents) {
  Job r = running();
  // A Running job is not an error here. The call succeeds with false and leaves the job alone.
  auto no = cancel_job(sc(), r.id, std::nullopt, 10);
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_TRUE(live(r.id));

  Job a = pending("n");
  Job b = pending("n");
  Job c = pending("n");
  // Builds a chain in which c depends on a only through b, so the cascade has to go further than
  // a's direct dependents.
  depend(b.id, a.id);
  depend(c.id, b.id);
  // Gives the root an error text of its own, to show that cancelling it keeps that text while its
  // dependents get a new one.
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET error = 'kept' WHERE id = '" + a.id + "'", {}, false}));
  auto other_ns = cancel_job(sc(), a.id, std::string("m"), 10);
  ASSERT_TRUE(other_ns);
  EXPECT_FALSE(*other_ns);
  EXPECT_TRUE(live(a.id));

  auto yes = cancel_job(sc(), a.id, std::string("n"), 10);
  ASSERT_TRUE(yes) << yes.error().message();
  EXPECT_TRUE(*yes);
  EXPECT_EQ(job(a.id)->status, JobStatus::Cancelled);
  EXPECT_EQ(job(a.id)->error, "kept");
  EXPECT_EQ(job(a.id)->completed_at, 10);
  for (const auto& dep : {b.id, c.id}) {
    EXPECT_EQ(job(dep)->status, JobStatus::Cancelled) << dep;
    // c names a, the root of the cancellation, and not b, the job it waits for directly.
    EXPECT_EQ(job(dep)->error, "dependency cancelled: " + a.id) << dep;
  }
}

TEST_P(FinishTest, MarkCancelledEndsAnyLiveJobWithItsDependents) {
  Job j = running("n");
  Job child = pending("n");
  depend(child.id, j.id);
  // An unknown id is accepted silently, and so is the wrong namespace in the next call. Success
  // therefore does not say that a job was cancelled, which is why live() is checked afterwards.
  ASSERT_OK(mark_cancelled(sc(), "missing", std::nullopt, std::nullopt, 5));
  ASSERT_OK(mark_cancelled(sc(), j.id, std::string("m"), std::nullopt, 5));
  EXPECT_TRUE(live(j.id));
  // This ends a Running job at once, where cancel_job would refuse it and request_cancel would
  // only set its flag.
  ASSERT_OK(mark_cancelled(sc(), j.id, std::nullopt, std::nullopt, 5));
  EXPECT_EQ(job(j.id)->status, JobStatus::Cancelled);
  EXPECT_EQ(job(j.id)->error, "cancelled by request");
  EXPECT_EQ(job(child.id)->status, JobStatus::Cancelled);
  EXPECT_EQ(job(child.id)->error, "dependency cancelled: " + j.id);

  Job p = pending();
  ASSERT_OK(mark_cancelled(sc(), p.id, std::nullopt, std::nullopt, 5));
  EXPECT_EQ(job(p.id)->status, JobStatus::Cancelled);
}

TEST_P(FinishTest, CancelFlagOnlyForRunningJobs) {
  Job r = running("a");
  Job p = pending("a");
  // The flag is not set on a Pending job. The call succeeds with false, as it does for a wrong
  // namespace.
  auto flagged_pending = request_cancel(sc(), p.id, std::nullopt);
  ASSERT_TRUE(flagged_pending);
  EXPECT_FALSE(*flagged_pending);
  auto wrong_ns = request_cancel(sc(), r.id, std::string("b"));
  ASSERT_TRUE(wrong_ns);
  EXPECT_FALSE(*wrong_ns);
  auto flagged = request_cancel(sc(), r.id, std::string("a"));
  ASSERT_TRUE(flagged);
  EXPECT_TRUE(*flagged);
  // An unknown id, a wrong namespace and a job without the flag all read as false, never as an
  // error.
  for (const auto& [id, ns, want] : std::vector<std::tuple<std::string, std::optional<std::string>, bool>>{
           {r.id, std::nullopt, true}, {r.id, std::string("a"), true}, {r.id, std::string("b"), false},
           {p.id, std::nullopt, false}, {"missing", std::nullopt, false}}) {
    auto got = is_cancel_requested(sc(), id, ns);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << id;
  }
}

TEST_P(FinishTest, BulkCancellationsWorkInBatchesAndTakeDependentsAlong) {
  std::vector<Job> of_task;
  // One job more than a batch of 500 takes, so that a second batch has exactly one left.
  for (int i = 0; i < 501; ++i) {
    // Odd jobs are in namespace "x" and even ones in none, which shows that revoking a task
    // reaches across namespaces.
    Job j = make_job(JobStatus::Pending, i % 2 ? std::optional<std::string>("x") : std::nullopt);
    j.task_name = "doomed";
    ASSERT_OK(put_live(sc(), j));
    of_task.push_back(j);
  }
  Job running_one = running();
  // Shares the task name, so only its Running status keeps it out of both batches.
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET task_name = 'doomed' WHERE id = '" + running_one.id + "'", {}, false}));
  Job waiting = pending();
  depend(waiting.id, of_task[0].id);
  // A dependent of the same task is revoked as such, not by the cascade.
  depend(of_task[1].id, of_task[2].id);

  auto first = bulk_cancel_batch(sc(), BulkCancel::OfTask, "doomed", 77);
  ASSERT_TRUE(first) << first.error().message();
  // Counts the jobs of the task alone. 500 here and 1 in the next batch make up the 501 created,
  // so the dependent cancelled along with them is not in either number.
  EXPECT_EQ(*first, 500u);
  auto second = bulk_cancel_batch(sc(), BulkCancel::OfTask, "doomed", 77);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1u);
  // This job also waits for of_task[2], yet it carries the batch's text and not the cascade's.
  EXPECT_EQ(job(of_task[1].id)->error, "revoked");
  EXPECT_EQ(job(of_task[7].id)->status, JobStatus::Cancelled);
  EXPECT_EQ(job(waiting.id)->status, JobStatus::Cancelled);
  EXPECT_EQ(job(waiting.id)->error, "dependency cancelled: " + of_task[0].id);
  EXPECT_TRUE(live(running_one.id)) << "a running job of the task is left alone";

  Job expired = pending();
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET expires_at = 100 WHERE id = '" + expired.id + "'", {}, false}));
  Job later = pending();
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET expires_at = 101 WHERE id = '" + later.id + "'", {}, false}));
  // With the time at 101, the job that expires at 100 is due and the one that expires at 101 is
  // not.
  auto ex = bulk_cancel_batch(sc(), BulkCancel::Expired, "", 101);
  ASSERT_TRUE(ex);
  EXPECT_EQ(*ex, 1u);
  EXPECT_EQ(job(expired.id)->error, "expired");
  EXPECT_TRUE(live(later.id)) << "expiry is strictly before now";

  Job in_q = pending(std::string("ns9"));
  auto purged = bulk_cancel_batch(sc(), BulkCancel::InQueue, in_q.queue, 5);
  ASSERT_TRUE(purged);
  // Only a lower bound, because `later` is still Pending and may be in the same queue.
  EXPECT_GE(*purged, 1u);
  EXPECT_EQ(job(in_q.id)->error, "purged");
}

// The jobs of a batch end with the batch's text first; then each, in the
// batch's order, takes the Pending jobs its walk reaches (in its namespace,
// when it has one) that no job before it took. The walk goes through jobs of
// any status and namespace, the batch's own included.
TEST_P(FinishTest, ABatchCascadesInTheOrderOfItsJobs) {
  // Jobs by letter: namespace, status, the jobs each waits for.
  struct Node {
    std::string letter;
    std::optional<std::string> ns;
    JobStatus status;
    std::vector<std::string> waits_for;
  };
  // S and V can each be reached from more than one root, so the order of the batch decides who
  // takes them. W, in namespace "a", sits behind V, in "b". Y can be reached only through the
  // Running job M.
  const std::vector<Node> nodes = {
      {"R1", {}, JobStatus::Pending, {}},
      {"R2", {}, JobStatus::Pending, {"R1"}},
      {"R3", "a", JobStatus::Pending, {}},
      {"S", {}, JobStatus::Pending, {"R1", "R2"}},
      {"T", {}, JobStatus::Pending, {"S"}},
      {"U", {}, JobStatus::Pending, {"R2"}},
      {"V", "b", JobStatus::Pending, {"R3", "R2"}},
      {"W", "a", JobStatus::Pending, {"V"}},
      {"M", {}, JobStatus::Running, {"R1"}},
      {"Y", {}, JobStatus::Pending, {"M"}},
  };
  struct Case {
    std::string name;
    std::vector<std::string> batch;
    // A job that is neither in the batch nor in this map must stay as it was, which in each case
    // is M.
    std::map<std::string, std::string> taken_by;  // dependent -> root
  };
  // In the second case R2 goes first and takes S, U and V directly, then T behind S and W behind
  // V. Only Y is left for R1, which gets to it through M.
  const std::vector<Case> cases = {
      // R1's walk goes through R2, ended with the batch, to all of R2's dependents.
      {"r1_first", {"R1", "R2", "R3"}, {{"S", "R1"}, {"T", "R1"}, {"U", "R1"}, {"V", "R1"}, {"W", "R1"}, {"Y", "R1"}}},
      {"r2_first", {"R2", "R1", "R3"}, {{"S", "R2"}, {"T", "R2"}, {"U", "R2"}, {"V", "R2"}, {"W", "R2"}, {"Y", "R1"}}},
      // R3 passes V (another namespace) by, and takes W behind it.
      {"r3_first", {"R3", "R2", "R1"}, {{"S", "R2"}, {"T", "R2"}, {"U", "R2"}, {"V", "R2"}, {"W", "R3"}, {"Y", "R1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The case name is part of each id, so the three cases can share one database without their
    // jobs meeting.
    auto id = [&](const std::string& letter) { return tc.name + "-" + letter; };
    for (const auto& n : nodes) {
      Job j = make_job(n.status, n.ns);
      j.id = id(n.letter);
      ASSERT_OK(put_live(sc(), j));
    }
    // Dependencies are added in a second pass, once every job they name has been stored.
    for (const auto& n : nodes)
      for (const auto& d : n.waits_for) depend(id(n.letter), id(d));
    // The batch is loaded in the order of tc.batch and ended within one write transaction.
    // finalize_jobs returns the cascade that is still owed, and that runs after this transaction
    // has committed.
    auto ended = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::optional<HeldCascade>> {
      std::vector<Job> batch;
      for (const auto& r : tc.batch) {
        KESTAL_TRY_ASSIGN(auto j, get_job(tx, id(r), std::nullopt));
        if (!j) return std::unexpected(CoreError::other("no job " + r));
        batch.push_back(std::move(*j));
      }
      return finalize_jobs(tx, std::move(batch), 70, "purged");
    });
    ASSERT_OK(ended);
    ASSERT_TRUE(*ended) << "jobs wait on the batch";
    std::uint64_t cancelled = 0;
    auto done = run_cascade(sc(), **ended, 70, cancelled);
    ASSERT_OK(done);
    EXPECT_TRUE(*done);
    // Counts dependents only, six in each case; the three roots are not included.
    EXPECT_EQ(cancelled, tc.taken_by.size());
    for (const auto& n : nodes) {
      SCOPED_TRACE(n.letter);
      auto j = job(id(n.letter));
      ASSERT_TRUE(j);
      // Being in the batch outweighs being reached by a walk. R2 waits for R1 and still has to
      // read "purged", even when R1 goes first.
      const bool root = std::find(tc.batch.begin(), tc.batch.end(), n.letter) != tc.batch.end();
      auto by = tc.taken_by.find(n.letter);
      if (!root && by == tc.taken_by.end()) {
        EXPECT_EQ(j->status, n.status);
        EXPECT_TRUE(live(j->id));
        continue;
      }
      EXPECT_EQ(j->status, JobStatus::Cancelled);
      EXPECT_EQ(j->completed_at, 70);
      EXPECT_FALSE(live(j->id));
      EXPECT_EQ(j->error, root ? "purged" : "dependency cancelled: " + id(by->second));
    }
  }
}

// Two attempts of one job end at the same time: the stale one's success is
// refused and the current one's retry goes through, whichever runs first.
TEST_P(FinishTest, StaleAttemptRacingTheCurrentOne) {
  // Which call gets in first is up to the scheduler, so the race is run many times to meet both
  // orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Job j = running();
    // The second thread needs a connection of its own, as sc() is busy with the retry at the same
    // moment.
    auto other = conn();
    ASSERT_TRUE(other) << other.error().message();
    Result<void> stale_result, current_result;
    std::thread stale_thread([&] {
      // Owner, attempt number and epoch are all different from the ones running() stored.
      stale_result = complete_job(kestal::testing::sql_conn(*other), j.id, Bytes{7}, std::nullopt,
                                  Attempt{"w0", 1, 6}, 1);
    });
    current_result = retry_job(sc(), j.id, 500, std::nullopt, holder(), 2);
    // The other thread writes stale_result, so it may only be read once that thread has been
    // joined.
    stale_thread.join();
    ASSERT_TRUE(current_result) << current_result.error().message();
    ASSERT_FALSE(stale_result);
    // Expected in both orders. Even when the retry ran first, and the job is Pending without a
    // claim, the stale attempt must hear ClaimLost and not JobNotFound.
    EXPECT_EQ(stale_result.error().kind(), CoreError::Kind::ClaimLost);
    auto now = job(j.id);
    EXPECT_EQ(now->status, JobStatus::Pending);
    EXPECT_EQ(now->retry_count, 3);
    EXPECT_TRUE(live(j.id));
  }
}

KESTAL_BOTH_DIALECTS(FinishTest);

// On PostgreSQL every statement is a round trip: a batch runs in a few
// statements whatever the number of jobs it ends, and a cascade in a few a
// step (bulk_step_jobs() jobs each).
class BulkStatementCountTest : public FinishTest {
 protected:
  // A running total for the connection, so tests compare two readings. It needs a PostgreSQL
  // connection.
  std::uint64_t sent() { return held().postgres()->statements_sent(); }
};

TEST_P(BulkStatementCountTest, BatchesAndCascadesDoNotGrowWithTheirJobs) {
  constexpr int kJobs = 1500;
  std::string queue;
  // Seeding in one transaction avoids a commit for each of the 1,500 jobs, and it ends before the
  // first reading of the counter.
  auto filled = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
    for (int i = 0; i < kJobs; ++i) {
      Job j = make_job(JobStatus::Pending, i % 3 ? std::optional<std::string>("n") : std::nullopt);
      // Keeps the queue of the last job only, which relies on make_job using the same queue each
      // time. The check on the total would fail if it did not.
      queue = j.queue;
      KESTAL_TRY(put_live(tx, j));
    }
    return {};
  });
  ASSERT_OK(filled);
  std::uint64_t start = sent();
  std::uint64_t total = 0;
  int batches = 0;
  // n starts as a full batch so that the loop is entered, and a batch that is not full ends it.
  // 1,500 is an exact multiple of 500, so the batches are 500, 500, 500 and 0, which is four. The
  // limit of 10 stops the loop if the batches never run short.
  for (std::uint64_t n = kPurgeBatchSize; n == static_cast<std::uint64_t>(kPurgeBatchSize) && batches < 10; ++batches) {
    auto got = bulk_cancel_batch(sc(), BulkCancel::InQueue, queue, 9);
    ASSERT_OK(got);
    n = *got;
    total += n;
  }
  EXPECT_EQ(total, static_cast<std::uint64_t>(kJobs));
  EXPECT_EQ(batches, 4);
  // Four batches allow 32 statements for 1,500 jobs, far fewer than one for each job would take.
  EXPECT_LE(sent() - start, 8u * static_cast<std::uint64_t>(batches));

  // A root with three levels of dependents, 10, 500 and 1,000 jobs.
  Job root = pending();
  std::vector<std::string> level{root.id};
  int dependents = 0;
  // Each number is the fan-out per parent: 1 x 10 = 10 jobs, 10 x 50 = 500, then 500 x 2 = 1,000,
  // which makes 1,510 dependents.
  for (const int fan_out : {10, 50, 2}) {
    std::vector<std::string> next;
    auto grown = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
      for (const auto& parent : level)
        for (int i = 0; i < fan_out; ++i) {
          Job j = make_job();
          KESTAL_TRY(put_live(tx, j));
          KESTAL_TRY(insert_dependencies(tx, j.id, std::vector<std::string>{parent}));
          next.push_back(j.id);
        }
      return {};
    });
    ASSERT_OK(grown);
    dependents += static_cast<int>(next.size());
    level = std::move(next);
  }
  // Read again, so that the statements that built the tree are not counted.
  start = sent();
  auto cancelled = cancel_job(sc(), root.id, std::nullopt, 11);
  ASSERT_OK(cancelled);
  EXPECT_TRUE(*cancelled);
  // Rounds up: (1510 + 499) / 500 gives 4 steps. One more is added in the limit below for the work
  // outside the cascade's steps, which allows 50 statements.
  const auto steps = static_cast<std::uint64_t>(dependents + kPurgeBatchSize - 1) / kPurgeBatchSize;
  EXPECT_LE(sent() - start, 10u * (steps + 1));
  // All three levels name the root in their error. The root's own row does not have this text, so
  // it is not counted.
  EXPECT_EQ(count_rows(sc(), "archived_jobs", "error = 'dependency cancelled: " + root.id + "'"), dependents);
}

KESTAL_POSTGRES_ONLY(BulkStatementCountTest);

// On PostgreSQL the statements a job's way through a worker runs once a job
// (its leased claim, its completion alone or in a batch, a failed attempt
// that retries, a put-back to later) are all prepared: none goes as text for
// the server to parse and plan again at every job.
class JobPathPreparedTest : public FinishTest {
 protected:
  // Claims `n` jobs of the queue "default" for "w1": the jobs and their epochs.
  std::vector<std::pair<Job, std::int64_t>> claim(std::size_t n, const std::optional<std::string>& ns) {
    std::vector<std::pair<Job, std::int64_t>> out;
    // The returned jobs and epochs are parallel lists, matched by index in the loop below.
    auto got = claim_queue_leased(sc(), QueueClaim{"default", 5000, ns, 16, n, false}, "w1", 5000);
    EXPECT_TRUE(got) << got.error().message();
    // A failed claim returns an empty list, and the caller's check on the size then stops the test
    // before it indexes into it.
    if (!got) return out;
    EXPECT_EQ(got->jobs.size(), n);
    for (std::size_t i = 0; i < got->jobs.size(); ++i) {
      EXPECT_TRUE(got->epochs[i]);
      out.emplace_back(got->jobs[i], got->epochs[i].value_or(0));
    }
    return out;
  }
};

TEST_P(JobPathPreparedTest, ClaimsAndTheEndsOfAttemptsSendNoStatementAsText) {
  db::PostgresConnection& pg = *held().postgres();
  struct Case {
    const char* name;
    std::size_t jobs;
    std::optional<std::string> ns;
    std::optional<Bytes> result;
  };
  const Case cases[] = {{"one job with a result", 1, std::nullopt, Bytes{1, 2}},
                        {"three jobs of a namespace, no result", 3, "n", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One more job than completes: the last one claimed fails.
    for (std::size_t i = 0; i <= c.jobs; ++i) pending(c.ns);
    // Read after the jobs are inserted, so only the claims and the ends of attempts fall within
    // the measured span.
    const std::uint64_t before = pg.unprepared_sent();
    const auto claimed = claim(c.jobs + 1, c.ns);
    ASSERT_EQ(claimed.size(), c.jobs + 1);
    // The first job completes on its own, the others in one batch.
    ASSERT_OK(complete_job(sc(), claimed[0].first.id, c.result, c.ns, Attempt{"w1", 0, claimed[0].second}, 6000));
    // With one job to complete this list stays empty, so the first case also sends an empty batch.
    // The second case puts two jobs in it.
    std::vector<CompletedJob> rest;
    for (std::size_t i = 1; i < c.jobs; ++i)
      rest.push_back(CompletedJob{claimed[i].first.id, "t", c.result, 10, Attempt{"w1", 0, claimed[i].second}});
    auto stale = complete_jobs(sc(), rest, c.ns, 6000);
    ASSERT_OK(stale);
    EXPECT_TRUE(stale->empty());
    // The last one fails and retries, then is put back to later.
    const std::string failing = claimed.back().first.id;
    ASSERT_OK(fail_attempt(sc(), FailedAttempt{failing, 0, "boom", RetryAt{5000}}, c.ns,
                           Attempt{"w1", 0, claimed.back().second}, 6000));
    // The failed job was set to retry at 5000 and can be claimed again. The new claim brings a new
    // epoch, and the attempt number is now 1, so the put-back below has to use both.
    auto second = claim(1, c.ns);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_OK(reschedule_job(sc(), failing, 9000, c.ns, Attempt{"w1", 1, second[0].second}, 7000));
    // Checked before the reads below, which send statements of their own.
    EXPECT_EQ(pg.unprepared_sent() - before, 0u);

    for (std::size_t i = 0; i < c.jobs; ++i) {
      const std::string& id = claimed[i].first.id;
      auto done = job(id);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->status, JobStatus::Complete);
      EXPECT_EQ(done->result, c.result);
      EXPECT_EQ(claims(id), 0);
    }
    auto later = job(failing);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->status, JobStatus::Pending);
    // The failed attempt raised the count from 0 to 1, and the put-back did not raise it again.
    EXPECT_EQ(later->retry_count, 1);
    EXPECT_EQ(later->scheduled_at, 9000);
    // Only the failed attempt records an error; putting the job back to later adds none.
    EXPECT_EQ(count_rows(sc(), "job_errors", "job_id = '" + failing + "'"), 1);
  }
}

KESTAL_POSTGRES_ONLY(JobPathPreparedTest);

// Bulk cancellation against a claim that commits while the batch reads: the
// job that was claimed keeps running. SQLite's IMMEDIATE transactions exclude
// the race; PostgreSQL needs the batch's row locks.
class BulkCancelRaceTest : public FinishTest {};

TEST_P(BulkCancelRaceTest, AJobClaimedDuringTheBatchIsNotArchived) {
  for (const auto kind : {BulkCancel::OfTask, BulkCancel::InQueue}) {
    Job j = pending();
    // Three connections take part: one holds the claim open, one runs the batch in its own thread,
    // and sc() watches the locks from outside.
    auto claimer = conn();
    auto canceller = conn();
    ASSERT_TRUE(claimer && canceller);
    // The server process of the cancelling connection, by which its waits are found in pg_locks.
    // It has to be asked for before the thread takes the connection over.
    auto pid_rows = canceller->query(sql::Statement{"SELECT pg_backend_pid()", {}, false});
    ASSERT_TRUE(pid_rows);
    const auto pid = *pid_rows->rows[0].i32(0);

    // The transaction is left open so that the UPDATE keeps its lock on the row, and the batch has
    // to wait for it.
    ASSERT_OK(claimer->exec_script("BEGIN"));
    ASSERT_OK(claimer->execute(sql::Statement{"UPDATE jobs SET status = 1 WHERE id = '" + j.id + "'", {}, false}));
    Result<std::uint64_t> cancelled = std::uint64_t{0};
    std::thread t([&] {
      cancelled = bulk_cancel_batch(kestal::testing::sql_conn(*canceller), kind,
                                    kind == BulkCancel::OfTask ? std::string_view(j.task_name) : j.queue, 9);
    });
    // Commit the claim only once the batch waits on the claimed row.
    bool waiting = false;
    // A waiting lock request shows up as not granted. The number of tries is bounded, so a batch
    // that never waits ends in a failed check and not in a hang.
    for (int i = 0; i < 2000 && !waiting; ++i) {
      auto w = sc().query(sql::Statement{
          "SELECT COUNT(*) FROM pg_locks WHERE pid = " + std::to_string(pid) + " AND NOT granted", {}, false});
      waiting = w && *w->rows[0].i64(0) > 0;
      if (!waiting) std::this_thread::yield();
    }
    ASSERT_OK(claimer->exec_script("COMMIT"));
    t.join();
    // Checked only after the join, because leaving the test while the thread is still joinable
    // would terminate the program.
    ASSERT_TRUE(waiting) << "the batch never waited on the claimed row";
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    // Once the claim has committed, the row the batch waited for is Running, so the batch must
    // pass it over.
    EXPECT_EQ(*cancelled, 0u);
    auto now = job(j.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->status, JobStatus::Running);
    EXPECT_TRUE(live(j.id));
    ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM jobs WHERE id = '" + j.id + "'", {}, false}));
  }
}

KESTAL_POSTGRES_ONLY(BulkCancelRaceTest);

}  // namespace
}  // namespace kestal::storage::sql_common
