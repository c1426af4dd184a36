// The attempt lifecycle through the Storage seam, one body for every backend:
// the fence on every way of ending an attempt, batch completion, a stale
// attempt racing the current one, the dependent cascade of every path that
// ends a job without success, and bulk cancellations racing a claim.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

#include "assert_ok.hpp"
#include "kestal/common/clock.hpp"
#include "attempt_fixtures.hpp"

namespace kestal {
namespace {

using testing::count_rows;
using testing::make_job;
using Ns = std::optional<std::string>;

// How a job and its claim are broken after the attempt took them.
enum class Arrange { Nothing, JobGone, JobPending, JobFailed, ClaimWithoutEpoch, ClaimMissing };

// Adds to the shared fixture a way to break the stored job or its claim after running() has taken
// it, so that a test can present an attempt whose ground has shifted.
class AttemptLifecycleTest : public testing::AttemptTest {
 protected:
  // Works on a copy because set_status() writes the new status back into the Job it is given. The
  // caller's job stays Running, as the attempt last saw it, and that is the job the dead-letter
  // ends are then handed.
  void arrange(Arrange what, const Job& held) {
    Job j = held;
    auto* space = redis_space();
    switch (what) {
      case Arrange::Nothing: return;
      case Arrange::JobGone:
        // Redis keeps the job both as a document and as a member of the set of its status, so both
        // are removed. The set is picked by the copy's status, which is still Running here.
        if (space) {
          const storage::redis::Keys k(space->prefix());
          space->raw().cmd({"DEL", k.job(j.id)});
          space->raw().cmd({"SREM", k.status_set(j.status), j.id});
        } else {
          exec("DELETE FROM jobs WHERE id = '{}'", j.id);
        }
        return;
      case Arrange::JobPending: set_status(j, JobStatus::Pending); return;
      case Arrange::JobFailed: set_status(j, JobStatus::Failed); return;
      // On Redis the claim is written anew, so its owner has to be given again. With an owner
      // other than the attempt's, the fence would refuse on the owner and the case would no longer
      // be about the epoch.
      case Arrange::ClaimWithoutEpoch:
        if (space)
          testing::redis_set_claim(*space, j.id, "w1", std::nullopt);  // the owner running() gives
        else
          exec("UPDATE execution_claims SET epoch = NULL WHERE job_id = '{}'", j.id);
        return;
      case Arrange::ClaimMissing:
        if (space)
          testing::redis_drop_claim(*space, j.id);
        else
          exec("DELETE FROM execution_claims WHERE job_id = '{}'", j.id);
        return;
    }
  }
};

// The ways an attempt ends, each given the attempt it claims to be and the
// caller's namespace.
struct End {
  std::string name;
  // Every end is brought to this one shape, success or error, so that the fence matrix can treat
  // them alike. A refusal has to come out as an error here, whatever form the store's own call
  // gives it.
  std::function<Result<void>(Storage&, const Job&, const Attempt&, const Ns&)> run;
  // Looked up with find(), so it may be the status of a live job (Pending after a retry) or of an
  // archived one (Complete, Cancelled, Dead).
  JobStatus after;       // the job's status when the attempt held it
  // When false, the end drops the caller's namespace, and the matrix skips it for each case that
  // has one.
  bool takes_namespace;  // the dead letter scopes by the job the caller holds
};

std::vector<End> ends() {
  return {
      {"complete", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.complete_job(j.id, Bytes{1}, ns, a);
       }, JobStatus::Complete, true},
      {"complete_jobs", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) -> Result<void> {
         const std::vector<CompletedJob> one{{j.id, j.task_name, Bytes{1}, 5, a}};
         // The batch call succeeds even when it refuses an item and lists the refused ids instead.
         // With one item, a non-empty list means that this attempt was refused, so it is turned
         // into the claim-lost error the single calls give.
         KESTAL_TRY_ASSIGN(auto stale, s.complete_jobs(one, ns));
         if (!stale.empty()) return std::unexpected(CoreError::claim_lost(stale[0]));
         return {};
       }, JobStatus::Complete, true},
      {"retry", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.retry_job(j.id, 77, ns, a);
       }, JobStatus::Pending, true},
      {"reschedule", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.reschedule_job(j.id, 77, ns, a);
       }, JobStatus::Pending, true},
      {"hand_back", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.hand_back_job(j.id, 77, ns, a);
       }, JobStatus::Pending, true},
      {"mark_cancelled", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.mark_cancelled(j.id, ns, a);
       }, JobStatus::Cancelled, true},
      {"dead_letter", [](Storage& s, const Job& j, const Attempt& a, const Ns&) {
         return s.move_to_dead_letter(j, "boom", std::nullopt, false, a);
       }, JobStatus::Dead, false},
      {"fail_retry", [](Storage& s, const Job& j, const Attempt& a, const Ns& ns) {
         return s.fail_attempt(FailedAttempt{j.id, a.number, "boom", RetryAt{77}}, ns, a);
       }, JobStatus::Pending, true},
      {"fail_dead", [](Storage& s, const Job& j, const Attempt& a, const Ns&) {
         // The job travels inside ToDeadLetters and the namespace argument is left empty, which is
         // why this end is marked as taking no namespace while the retry form above passes it on.
         return s.fail_attempt(FailedAttempt{j.id, a.number, "boom", ToDeadLetters{j, std::nullopt}}, std::nullopt, a);
       }, JobStatus::Dead, false},
  };
}

// How the job and its claim stand once the attempt took it, and what a result
// then presents.
struct FenceCase {
  std::string name;
  Arrange arrange;
  // Changes the attempt after the claim was taken and the store arranged, so the store holds one
  // thing and the caller presents another.
  std::function<void(Attempt&)> present;
  Ns job_ns;
  Ns caller_ns;
  // The answer expected from check_fence(), and equally whether each end must be refused: the
  // read-only check and the ends have to agree.
  bool superseded;
};

// The rules in the table: the job must exist and be Running, the attempt number must equal its
// retry count (running() stores 2, so 1 and 3 are both refused), and a caller with a namespace
// reaches only jobs of that namespace, not those without one. A caller without a namespace reaches
// them all.
std::vector<FenceCase> fence_cases() {
  auto keep = [](Attempt&) {};
  using enum Arrange;
  // Owner and epoch count only where there is something to compare: a missing claim, or an epoch
  // missing on either side, does not refuse the attempt. The number still does, as the last case
  // shows. Flipping the lowest bit of the epoch gives a different value whatever it was, say 6 for
  // 7 or 7 for 6.
  return {
      {"holds", Nothing, keep, {}, {}, false},
      {"job_gone", JobGone, keep, {}, {}, true},
      {"job_pending", JobPending, keep, {}, {}, true},
      {"job_failed", JobFailed, keep, {}, {}, true},
      {"earlier_attempt", Nothing, [](Attempt& a) { a.number -= 1; }, {}, {}, true},
      {"later_attempt", Nothing, [](Attempt& a) { a.number += 1; }, {}, {}, true},
      {"other_namespace", Nothing, keep, "a", "b", true},
      {"caller_namespace_job_none", Nothing, keep, {}, "a", true},
      {"same_namespace", Nothing, keep, "a", "a", false},
      {"caller_without_namespace", Nothing, keep, "a", {}, false},
      {"other_owner", Nothing, [](Attempt& a) { a.owner = "w2"; }, {}, {}, true},
      {"other_epoch", Nothing, [](Attempt& a) { *a.epoch ^= 1; }, {}, {}, true},
      {"attempt_without_epoch", Nothing, [](Attempt& a) { a.epoch.reset(); }, {}, {}, false},
      {"claim_without_epoch", ClaimWithoutEpoch, keep, {}, {}, false},
      {"claim_missing", ClaimMissing, keep, {}, {}, false},
      {"claim_missing_other_attempt", ClaimMissing, [](Attempt& a) { a.number += 1; }, {}, {}, true},
  };
}

TEST_P(AttemptLifecycleTest, FenceMatrixOnEveryEnd) {
  for (const auto& fc : fence_cases()) {
    // The probe serves check_fence() alone. Each end below gets a job of its own, since a
    // successful end changes or archives the one it is given.
    Job probe = make_job(JobStatus::Pending, fc.job_ns);
    Attempt a = running(probe);
    arrange(fc.arrange, probe);
    fc.present(a);
    SCOPED_TRACE(fc.name);
    auto superseded = storage().check_fence(probe.id, a, fc.caller_ns);
    ASSERT_TRUE(superseded) << superseded.error().message();
    EXPECT_EQ(*superseded, fc.superseded);

    for (const auto& end : ends()) {
      if (!end.takes_namespace && fc.caller_ns) continue;
      SCOPED_TRACE(end.name);
      Job j = make_job(JobStatus::Pending, fc.job_ns);
      Attempt held = running(j);
      arrange(fc.arrange, j);
      fc.present(held);
      // Read after arrange(), which may itself have removed the job or the claim. A refused end is
      // then measured against the broken state it met. Dead letters are compared as a difference
      // because earlier rounds of this test leave theirs in the store.
      const bool was_live = live(j.id);
      const auto claims_before = claims(j.id);
      const auto dead_before = dead_entries();
      auto r = end.run(storage(), j, held, fc.caller_ns);
      if (fc.superseded) {
        ASSERT_FALSE(r) << "a superseded attempt must not end the job";
        // Either kind is accepted, as a job that is gone or outside the namespace may be reported
        // as not found and not as a lost claim.
        EXPECT_TRUE(r.error().kind() == CoreError::Kind::ClaimLost ||
                    r.error().kind() == CoreError::Kind::JobNotFound)
            << r.error().message();
        EXPECT_EQ(live(j.id), was_live);
        EXPECT_EQ(claims(j.id), claims_before);
        EXPECT_EQ(dead_entries(), dead_before);
        // The two fail_ ends carry the error text "boom". A refusal must come before that text is
        // stored, and the job id is new in this round, so one row is enough to show a leak.
        auto error_rows = storage().get_job_errors(j.id, std::nullopt);
        ASSERT_TRUE(error_rows) << error_rows.error().message();
        EXPECT_TRUE(error_rows->empty()) << "no error row for a refused end";
        auto after = find(j.id);
        // find() also looks in the archive. For a job deleted by arrange() both sides are false,
        // so an archive entry written for the vanished job would fail here.
        EXPECT_EQ(after.has_value(), was_live) << "nothing archived";
        if (after) {
          // running() stored 2. A refused retry that had still counted would leave 3.
          EXPECT_EQ(after->retry_count, 2);
        }
      } else {
        ASSERT_TRUE(r) << r.error().message();
        auto after = find(j.id);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->status, end.after);
      }
    }
  }
}

TEST_P(AttemptLifecycleTest, EndsWithoutAnAttemptKeepTheirStatusRules) {
  // One job is used for every end in the loop. It is not Running and has no claim, and the live()
  // check further down would show if one of the refusals had archived it after all.
  Job p = pending();
  for (const auto& end : ends()) {
    SCOPED_TRACE(end.name);
    if (end.name == "reschedule" || end.name == "mark_cancelled") continue;
    auto r = end.run(storage(), p, Attempt{"w1", 0, std::nullopt}, std::nullopt);
    ASSERT_FALSE(r) << "a Pending job has no attempt to end";
  }
  // With no attempt given there is no fence to lose, but the job must still be Running. The error
  // is therefore job-not-found, with the id in its message, and not claim-lost.
  auto done = storage().complete_job(p.id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), CoreError::Kind::JobNotFound);
  EXPECT_EQ(done.error().message(), "job not found: " + p.id);
  EXPECT_TRUE(live(p.id));

  Job r = make_job();
  running(r);
  ASSERT_OK(storage().complete_job(r.id, Bytes{4}, std::nullopt, std::nullopt));
  auto again = storage().complete_job(r.id, Bytes{4}, std::nullopt, std::nullopt);
  ASSERT_FALSE(again) << "a job completes once";
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
  // The caller's copy r still says Running, since nothing refreshed it after the completion. The
  // refusal has to come from what the store holds, not from the job passed in.
  auto dead_gone = storage().move_to_dead_letter(r, "late", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(dead_gone) << "no dead letter for a job that already completed";
  EXPECT_EQ(dead_entries(), 0);
  EXPECT_EQ(find(r.id)->status, JobStatus::Complete);
}

TEST_P(AttemptLifecycleTest, BatchCompletionKeepsTheValidItems) {
  std::vector<Job> jobs(5);
  std::vector<Attempt> attempts;
  for (auto& j : jobs) {
    j = make_job();
    attempts.push_back(running(j));
  }
  // The retry puts job 1 back to Pending, so the attempt kept in attempts[1] is out of date by the
  // time the batch presents it.
  ASSERT_OK(storage().retry_job(jobs[1].id, 1, std::nullopt, attempts[1]));  // lost to a retry
  ASSERT_OK(storage().mark_cancelled(jobs[3].id, std::nullopt, std::nullopt));  // cancelled meanwhile
  std::vector<CompletedJob> items;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    items.push_back({jobs[i].id, "task", Bytes{static_cast<std::uint8_t>(i)}, static_cast<std::int64_t>(i),
                     attempts[i]});
  // Changes the item's own copy of the attempt. The stored claim still names w1, so job 4 is
  // refused on its owner and stays Running for the real holder.
  items[4].attempt->owner = "stranger";
  auto stale = storage().complete_jobs(items, std::nullopt);
  ASSERT_TRUE(stale) << stale.error().message();
  // The refused ids come in the order of the items, each for a different reason: retried,
  // cancelled, wrong owner. They do not stop items 0 and 2 from completing.
  EXPECT_EQ(*stale, (std::vector<std::string>{jobs[1].id, jobs[3].id, jobs[4].id}));
  for (std::size_t i : {0u, 2u}) {
    auto j = find(jobs[i].id);
    EXPECT_EQ(j->status, JobStatus::Complete) << i;
    // The result byte is the item's index, so job 2 must hold {2}. A result shifted by the refused
    // item 1 between them would show.
    EXPECT_EQ(j->result, Bytes{static_cast<std::uint8_t>(i)}) << i;
  }
  EXPECT_EQ(find(jobs[1].id)->status, JobStatus::Pending);
  EXPECT_EQ(find(jobs[3].id)->status, JobStatus::Cancelled);
  EXPECT_EQ(find(jobs[4].id)->status, JobStatus::Running);
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "task_metrics"), 2) << "one metric per completed item only";
  }
}

// Completions of jobs that differ in what they carry (namespace, metadata,
// notes, expiry, result lifetime, a result or none), one at a time and in
// batches of different sizes, in turn: each archived job keeps its own values
// and gets its own result, and each gets one metric row of its own.
TEST_P(AttemptLifecycleTest, CompletionsOfDifferentShapesInTurnArchiveAndMeasureEachJob) {
  struct Shape {
    std::optional<std::string> ns;
    std::optional<std::string> metadata;
    std::optional<std::string> notes;
    std::optional<std::int64_t> expires_at;
    std::optional<std::int64_t> result_ttl_ms;
    bool result;
  };
  // Read as milliseconds since 1970 this lies in the year 2096, so no job here expires during the
  // test. One shape uses far + 1, which keeps the two expiries distinguishable.
  const std::int64_t far = 4'000'000'000'000;
  const std::vector<Shape> shapes = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"n1", "{\"k\":1}", std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "{\"k\":2}", "a note", far, 60'000, true},
      {"n2", std::nullopt, std::nullopt, far + 1, std::nullopt, true},
      {std::nullopt, std::nullopt, "another", std::nullopt, 70'000, false},
  };
  // Each step completes these shapes together (one item: complete_job alone
  // when `single`).
  struct Step {
    std::vector<std::size_t> shapes;
    bool single;
  };
  // The batch sizes run 1, 2, 1, 3, 2, 1, 2, 1, 4 with the shapes changing between and within
  // steps, so anything a store keeps from one completion to the next meets a different size or a
  // different set of empty fields.
  const std::vector<Step> steps = {
      {{0}, false}, {{1, 1}, false}, {{2}, true},  {{3, 0, 2}, false}, {{4, 4}, false},
      {{1}, true},  {{0, 0}, false}, {{3}, false}, {{2, 4, 1, 3}, false},
  };
  // Runs on across the steps and is not reset. The third job completed has result {3, 9} if its
  // shape has one, task name task-3 and wall time 1003, so a value left over from another job
  // cannot pass for its own.
  int serial = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<Job> jobs;
    std::vector<CompletedJob> items;
    for (const std::size_t k : steps[s].shapes) {
      const Shape& shape = shapes[k];
      Job j = make_job(JobStatus::Pending, shape.ns);
      j.metadata = shape.metadata;
      j.notes = shape.notes;
      j.expires_at = shape.expires_at;
      j.result_ttl_ms = shape.result_ttl_ms;
      // Has to come before the id is used: on Redis put() replaces j with the job the store
      // returned, id included.
      const Attempt attempt = running(j);
      ++serial;
      const std::optional<Bytes> result =
          shape.result ? std::optional<Bytes>(Bytes{static_cast<std::uint8_t>(serial), 9}) : std::nullopt;
      items.push_back({j.id, "task-" + std::to_string(serial), result, 1000 + serial, attempt});
      jobs.push_back(j);
    }
    if (steps[s].single) {
      ASSERT_OK(storage().complete_job(items[0].job_id, items[0].result, std::nullopt, items[0].attempt));
      // complete_job() records no metric: the worker records it with its own call.
      ASSERT_OK(storage().record_metric(items[0].task_name, items[0].job_id, items[0].wall_time_ns, 0, true,
                                        jobs[0].namespace_));
    } else {
      auto stale = storage().complete_jobs(items, std::nullopt);
      ASSERT_TRUE(stale) << stale.error().message();
      EXPECT_TRUE(stale->empty());
    }
    // Holds the rows of all steps so far, at most 17 by the end and far below the limit, so the
    // rows of each job are picked out by id below.
    auto metrics = storage().get_metrics(std::nullopt, 0, std::nullopt, 100000);
    ASSERT_TRUE(metrics) << metrics.error().message();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Job& want = jobs[i];
      SCOPED_TRACE(want.id);
      auto got = find(want.id);
      ASSERT_TRUE(got);
      // Found by find() but not live means that the job was moved to the archive, not just marked.
      EXPECT_FALSE(live(want.id));
      EXPECT_EQ(got->status, JobStatus::Complete);
      EXPECT_EQ(got->result, items[i].result);
      EXPECT_TRUE(got->completed_at.has_value());
      // 900 and the 2 below are what running() wrote into the live job. They must survive the move
      // to the archive.
      EXPECT_EQ(got->started_at, 900);
      EXPECT_EQ(got->retry_count, 2);
      EXPECT_EQ(got->namespace_, want.namespace_);
      EXPECT_EQ(got->metadata, want.metadata);
      EXPECT_EQ(got->notes, want.notes);
      EXPECT_EQ(got->expires_at, want.expires_at);
      EXPECT_EQ(got->result_ttl_ms, want.result_ttl_ms);
      EXPECT_EQ(got->error, std::nullopt);
      std::vector<MetricEntry> own;
      for (const auto& m : *metrics)
        if (m.job_id == want.id) own.push_back(m);
      ASSERT_EQ(own.size(), 1U);
      EXPECT_EQ(own[0].task_name, items[i].task_name);
      EXPECT_EQ(own[0].wall_time_ns, items[i].wall_time_ns);
      EXPECT_TRUE(own[0].succeeded);
      EXPECT_EQ(own[0].namespace_, want.namespace_);
    }
  }
}

// A worker's attempt is reclaimed after its lease was given up; both attempts
// report at once. The stale one is refused whichever commits first.
TEST_P(AttemptLifecycleTest, StaleAttemptRacingANewerOne) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Job j = make_job();
    Attempt old_attempt = running(j, 0, "w1");
    ASSERT_OK(storage().retry_job(j.id, 0, std::nullopt, old_attempt));
    // The retry left the job Pending at count 1. It is made Running by hand, since taking a claim
    // does not change the status and a completion needs a Running job.
    set_status(j, JobStatus::Running);
    // A held claim is not overwritten, so this succeeds only because the retry gave up the claim
    // of w1.
    auto epoch = storage().claim_execution(j.id, "w2");
    ASSERT_TRUE(epoch && *epoch);
    // Number 1 is the old attempt's 0 raised by the retry. The two attempts differ in number as
    // well as in owner.
    const Attempt newer{"w2", 1, **epoch};

    // A second handle on the same store, so that the two completions do not share one Storage
    // object while they run at once.
    auto other = open_again();
    ASSERT_TRUE(other) << other.error().message();
    Result<void> stale_result;
    std::thread stale([&] { stale_result = (*other)->complete_job(j.id, Bytes{1}, std::nullopt, old_attempt); });
    auto newer_result = storage().complete_job(j.id, Bytes{2}, std::nullopt, newer);
    // The thread writes stale_result, so it is read only after the join. The assertions on both
    // results also wait until here, because leaving the test with a joinable thread would end the
    // process.
    stale.join();
    ASSERT_TRUE(newer_result) << newer_result.error().message();
    ASSERT_FALSE(stale_result);
    // The same kind is required in either order: refused while the newer attempt is still Running,
    // or refused after it has completed and the job is archived.
    EXPECT_EQ(stale_result.error().kind(), CoreError::Kind::ClaimLost);
    auto done = find(j.id);
    EXPECT_EQ(done->status, JobStatus::Complete);
    EXPECT_EQ(done->result, Bytes{2});
  }
}

// Dependency graphs of letters: each letter waits on the letters listed.
struct Graph {
  std::string name;
  // A list of pairs and not a map, since the order matters: R comes first, and the test reads the
  // first entry to learn whether R itself waits on something.
  std::vector<std::pair<std::string, std::vector<std::string>>> waits;
  std::vector<std::string> running;    // letters Running (not cancellable)
  std::vector<std::string> cancelled;  // letters the cascade from R cancels
};

// In the cycle R waits on C, so a cascade from R comes back to R and has to stop there. In
// running_middle the Running B is left alone, yet C behind it is still cancelled, and X, which
// waits on nothing, is untouched.
std::vector<Graph> graphs() {
  return {
      {"chain", {{"R", {}}, {"B", {"R"}}, {"C", {"B"}}}, {}, {"B", "C"}},
      {"diamond", {{"R", {}}, {"B", {"R"}}, {"C", {"R"}}, {"D", {"B", "C"}}}, {}, {"B", "C", "D"}},
      {"cycle", {{"R", {"C"}}, {"B", {"R"}}, {"C", {"B"}}}, {}, {"B", "C"}},
      {"running_middle", {{"R", {}}, {"B", {"R"}}, {"C", {"B"}}, {"X", {}}}, {"B"}, {"C"}},
  };
}

// The paths that end a job without success, applied to R.
struct Ender {
  std::string name;
  // True for the ends that need an attempt to present: R is then made Running with a claim.
  // Otherwise R stays Pending and the attempt argument goes unused.
  bool root_running;
  // The start of the error text on each cancelled dependent; the id of R follows it.
  std::string reason;
  std::function<Result<void>(Storage&, const Job&, const Attempt&)> end;
};

std::vector<Ender> enders() {
  return {
      {"cancel_job", false, "dependency cancelled", [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(bool done, s.cancel_job(r.id, std::nullopt));
         if (!done) return std::unexpected(CoreError::other("not cancelled"));
         return {};
       }},
      {"mark_cancelled", true, "dependency cancelled", [](Storage& s, const Job& r, const Attempt& a) {
         return s.mark_cancelled(r.id, std::nullopt, a);
       }},
      {"dead_letter", true, "dependency failed", [](Storage& s, const Job& r, const Attempt& a) {
         return s.move_to_dead_letter(r, "final", std::nullopt, false, a);
       }},
      {"revoke_task", false, "dependency cancelled", [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.revoke_task(r.task_name));
         // R is the only job with this task name, so the count is 1 although the cascade cancels
         // dependents too: those are not part of the number returned.
         if (n != 1) return std::unexpected(CoreError::other("revoked " + std::to_string(n)));
         return {};
       }},
      {"purge_queue", false, "dependency cancelled", [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.purge_queue(r.queue));
         if (n != 1) return std::unexpected(CoreError::other("purged " + std::to_string(n)));
         return {};
       }},
      {"expired_at_claim", false, "dependency cancelled", [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         const std::vector<std::string> queues{r.queue};
         // R expires at 500 and the claim is made at 1000. The call returns no job, and cancelling
         // the expired one is its side effect, which the test then checks through the cascade.
         KESTAL_TRY_ASSIGN(auto claimed, s.claim_batch(queues, 1000, std::nullopt, 5, {}));
         if (!claimed.empty()) return std::unexpected(CoreError::other("an expired job was claimed"));
         return {};
       }},
      {"expire_pending_jobs", false, "dependency cancelled",
       [](Storage& s, const Job&, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(auto n, s.expire_pending_jobs(1000));
         // This call is not limited to a queue or task. The count is 1 because R is the one job
         // given an expiry in a round, and the R of each earlier round has already left the live
         // jobs.
         if (n != 1) return std::unexpected(CoreError::other("expired " + std::to_string(n)));
         return {};
       }},
  };
}

TEST_P(AttemptLifecycleTest, EveryUnsuccessfulEndCascadesInTheSameTransaction) {
  int round = 0;
  for (const auto& g : graphs()) {
    for (const auto& ender : enders()) {
      // A job still waiting on others is no claim candidate, so not expired there.
      if (ender.name == "expired_at_claim" && !g.waits[0].second.empty()) continue;
      SCOPED_TRACE(g.name + "/" + ender.name);
      // Makes the names of a round unique, for example queue q-0-R and task t-0-R. Revoke and
      // purge work by those names and must meet R alone, not its dependents or jobs left from
      // earlier rounds.
      const std::string tag = std::to_string(round++);
      std::map<std::string, Job> jobs;
      Attempt root_attempt;
      for (const auto& [letter, _] : g.waits) {
        Job j = make_job();
        j.id = letter + "-" + tag;
        j.queue = "q-" + tag + "-" + letter;
        j.task_name = "t-" + tag + "-" + letter;
        // Earlier than the time 1000 the two expiry ends use, so R has expired for them.
        if (letter == "R") j.expires_at = 500;
        const bool runs = std::find(g.running.begin(), g.running.end(), letter) != g.running.end();
        if ((letter == "R" && ender.root_running) || runs) {
          Attempt a = running(j);
          if (letter == "R") root_attempt = a;
        } else {
          put(j);
        }
        // Stored after put(), not before: on Redis the id set above is replaced by the store's
        // own, and the edges below must use the final one.
        jobs.emplace(letter, j);
      }
      // The edges are added once every job is stored. Only then are all ids known, and only so can
      // a cycle be written, where each job waits on one that would have to exist first.
      for (const auto& [letter, deps] : g.waits)
        for (const auto& d : deps) depend(jobs[letter].id, jobs[d].id);

      ASSERT_OK(ender.end(storage(), jobs["R"], root_attempt));
      EXPECT_FALSE(live(jobs["R"].id));
      for (const auto& [letter, j] : jobs) {
        if (letter == "R") continue;
        SCOPED_TRACE(letter);
        auto now = find(j.id);
        ASSERT_TRUE(now);
        const bool want_cancelled = std::find(g.cancelled.begin(), g.cancelled.end(), letter) != g.cancelled.end();
        if (want_cancelled) {
          EXPECT_EQ(now->status, JobStatus::Cancelled);
          // The text names R even for a job further down: in the chain, C waits on B but its error
          // carries the id of R, the job that started the cascade.
          EXPECT_EQ(now->error, ender.reason + ": " + jobs["R"].id);
        } else {
          // The jobs outside the cascade are the Running B and the unrelated Pending X. They must
          // also still be live, not archived under an unchanged status.
          EXPECT_TRUE(now->status == JobStatus::Running || now->status == JobStatus::Pending);
          EXPECT_TRUE(live(j.id));
        }
      }
      // Every round has ids, queues and tasks of its own: nothing is cleared.
    }
  }
}

TEST_P(AttemptLifecycleTest, ExecutionClaimsThroughTheSeam) {
  Job a = make_job();
  Attempt held = running(a);
  // Losing the claim is not an error: the call succeeds with an empty value, and w1 keeps its
  // claim.
  auto twice = storage().claim_execution(a.id, "w2");
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->has_value()) << "a held claim is never overwritten";

  Job b = pending();
  Job c = pending();
  // The job already held is put in the middle to show that the answers follow the order of the ids
  // and that one refusal does not stop the item after it.
  const std::vector<std::string> ids{b.id, a.id, c.id};
  auto batch = storage().claim_executions(ids, "w3");
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 3u);
  EXPECT_TRUE((*batch)[0].has_value());
  EXPECT_FALSE((*batch)[1].has_value());
  EXPECT_TRUE((*batch)[2].has_value());
  auto none = storage().claim_executions({}, "w3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A take-over must name the present owner. w9 does not hold the claim, so nothing changes and
  // the value is empty; the next call names w1 and gets a new epoch.
  auto wrong = storage().reclaim_execution(a.id, "w9", "w4");
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(wrong->has_value());
  auto moved = storage().reclaim_execution(a.id, "w1", "w4");
  ASSERT_TRUE(moved && moved->has_value());
  auto superseded = storage().check_fence(a.id, held, std::nullopt);
  ASSERT_TRUE(superseded);
  EXPECT_TRUE(*superseded) << "the old owner lost the job to the take-over";
  // A take-over moves the claim but not the retry count, so w4 presents the same number as w1 with
  // its own epoch.
  auto taker = storage().check_fence(a.id, Attempt{"w4", held.number, **moved}, std::nullopt);
  ASSERT_TRUE(taker);
  EXPECT_FALSE(*taker);

  // Clearing succeeds even when the namespace does not match; only the claim count shows that
  // nothing was removed.
  ASSERT_OK(storage().clear_execution_claim(b.id, std::string("elsewhere")));
  EXPECT_EQ(claims(b.id), 1) << "a job not visible in the namespace keeps its claim";
  ASSERT_OK(storage().clear_execution_claim(b.id, std::nullopt));
  EXPECT_EQ(claims(b.id), 0);

  // The largest cutoff lets no claim stay for its age, so only the status decides. The claim of b
  // is already cleared, a is Running and keeps its own, and c is still Pending, because claiming
  // alone did not make it Running. That leaves one.
  auto purged = storage().purge_execution_claims(INT64_MAX);
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1u) << "only the claim of the job that is not Running";
  EXPECT_EQ(claims(a.id), 1);
  EXPECT_EQ(claims(c.id), 0);
}

TEST_P(AttemptLifecycleTest, MaintenanceScansAndTheCancelFlag) {
  Job j = make_job(JobStatus::Pending, std::string("n"));
  running(j);  // started at 900, a one-minute timeout
  // The limit itself does not count as timed out: at 60900 the job has used exactly its minute,
  // and it is listed from 60901 on.
  auto at_limit = storage().list_timed_out_jobs(900 + 60000, std::nullopt);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->empty());
  auto past = storage().list_timed_out_jobs(900 + 60001, std::string("n"));
  ASSERT_TRUE(past);
  ASSERT_EQ(past->size(), 1u);
  EXPECT_EQ((*past)[0].id, j.id);
  auto other_ns = storage().list_timed_out_jobs(900 + 60001, std::string("m"));
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->empty());

  const std::vector<std::string> live_workers{"w9"};
  auto orphans = storage().list_orphaned_claims(live_workers, std::nullopt);
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].first.id, j.id);
  EXPECT_EQ((*orphans)[0].second, "w1");
  auto nobody = storage().list_orphaned_claims({}, std::nullopt);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty()) << "with no live worker known nothing is judged orphaned";

  Job p = pending(std::string("n"));
  // The flag is for a job that is Running. For a Pending one the call succeeds with false.
  auto flag_pending = storage().request_cancel(p.id, std::nullopt);
  ASSERT_TRUE(flag_pending);
  EXPECT_FALSE(*flag_pending);
  auto flag = storage().request_cancel(j.id, std::string("n"));
  ASSERT_TRUE(flag && *flag);
  auto asked = storage().is_cancel_requested(j.id, std::string("n"));
  ASSERT_TRUE(asked && *asked);
  // Puts the job back to Pending and drops both its claim and its cancel flag, so the next attempt
  // does not start out cancelled. The second requeue below gives false because the job is no
  // longer Running.
  auto back = storage().requeue_job(j.id, 5);
  ASSERT_TRUE(back && *back);
  auto cleared = storage().is_cancel_requested(j.id, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared) << "a requeue clears the flag";
  EXPECT_EQ(claims(j.id), 0);
  auto again = storage().requeue_job(j.id, 5);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

// The claims an owner took since a time, as a worker reads them after a claim
// whose answer it lost: its Running jobs only, with their claims' epochs.
TEST_P(AttemptLifecycleTest, TheRunningJobsAnOwnerClaimedSinceATime) {
  // Taken before the first claim. The jobs all carry a started_at of 900, far before this time, so
  // finding them at all shows that the time compared is that of the claim.
  const std::int64_t before = now_ms();
  Job mine = make_job(JobStatus::Pending, std::string("n"));
  const Attempt held = running(mine, 1, "w1");
  Job elsewhere = make_job(JobStatus::Pending, std::string("m"));
  running(elsewhere, 0, "w1");
  Job others = make_job(JobStatus::Pending, std::string("n"));
  running(others, 0, "w2");
  Job given_back = make_job(JobStatus::Pending, std::string("n"));
  const Attempt back = running(given_back, 0, "w1");
  ASSERT_OK(storage().hand_back_job(given_back.id, 5, std::nullopt, back));
  Job stopped = make_job(JobStatus::Pending, std::string("n"));
  running(stopped, 0, "w1");
  // Unlike the job handed back above, this one keeps its claim. It must be left out for its status
  // alone.
  set_status(stopped, JobStatus::Pending);  // no longer Running, its claim left behind
  // A minute ahead, so each claim taken in this test is older than it.
  const std::int64_t later = now_ms() + 60000;

  struct Case {
    const char* name;
    std::string owner;
    std::int64_t since;
    Ns ns;
    std::size_t limit;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"every namespace", "w1", before, std::nullopt, 100, {mine.id, elsewhere.id}},
      {"one namespace", "w1", before, std::string("n"), 100, {mine.id}},
      {"another owner", "w2", before, std::nullopt, 100, {others.id}},
      {"an owner with none", "w3", before, std::nullopt, 100, {}},
      {"claims taken before the time", "w1", later, std::nullopt, 100, {}},
      {"a limit of none", "w1", before, std::nullopt, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = storage().list_claims_of(c.owner, c.since, c.ns, c.limit);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> ids;
    for (const auto& claim : *got) {
      ids.push_back(claim.job_id);
      if (claim.job_id == mine.id) {
        // The whole entry is compared: the number is the job's retry count, 1 here, and the epoch
        // is the one its claim was given.
        EXPECT_EQ(claim, (OwnedClaim{mine.id, held.number, held.epoch}));
      }
    }
    // The order of the list is no part of what is tested, so both sides are sorted before they are
    // compared.
    std::sort(ids.begin(), ids.end());
    auto want = c.ids;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
  }
  auto one = storage().list_claims_of("w1", before, std::nullopt, 1);
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->size(), 1u) << "as many as the limit when more match";
  EXPECT_TRUE(one->front().job_id == mine.id || one->front().job_id == elsewhere.id);

  // More than a page of a store's reads: claims of one time (one claim call)
  // past a page, and several times whose claims a page boundary splits,
  // beside another owner's.
  std::vector<NewJob> batch(1500);
  for (auto& n : batch) {
    n.queue = "many";
    n.task_name = "t";
  }
  ASSERT_OK(storage().enqueue_batch(batch));
  std::vector<std::string> all;
  // At 400 jobs a call, 1500 take at least four calls. The cap of 20 passes keeps a store that
  // returns nothing from looping for ever, and the size check after the loop reports it.
  for (int pass = 0; pass < 20 && all.size() < batch.size(); ++pass) {
    auto got = storage().claim_batch(std::vector<std::string>{"many"}, now_ms(), std::nullopt, 400, {});
    ASSERT_TRUE(got) << got.error().message();
    for (const auto& j : *got) all.push_back(j.id);
  }
  ASSERT_EQ(all.size(), batch.size());
  std::vector<std::string> claimed;
  std::size_t first = 0;
  // 600 + 300 + 300 + 300 use up the 1500 jobs, with first going through 0, 600, 900 and 1200. w4
  // ends with 1200 claims of three different times, and the 300 of w5 fall between them.
  for (const auto& [owner, n] : std::vector<std::pair<std::string, std::size_t>>{
           {"w4", 600}, {"w5", 300}, {"w4", 300}, {"w4", 300}}) {
    // Each claim call of a time of its own.
    const std::int64_t at = now_ms();
    while (now_ms() == at) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A view into all, which must not grow from here on or the view would dangle.
    const std::span<const std::string> ids(all.data() + first, n);
    first += n;
    auto got = storage().claim_executions(ids, owner);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(std::count_if(got->begin(), got->end(), [](const auto& e) { return e.has_value(); }),
              static_cast<std::ptrdiff_t>(n));
    if (owner == "w4") claimed.insert(claimed.end(), ids.begin(), ids.end());
  }
  std::sort(claimed.begin(), claimed.end());
  // 5000 is above the 1200 claims of w4, so all must come back; 1000 cuts the list short and must
  // give exactly 1000. Sorting puts a claim returned twice side by side, and the subset check
  // shows that none of w5's slipped in.
  for (const std::size_t limit : {std::size_t{5000}, std::size_t{1000}}) {
    SCOPED_TRACE(limit);
    auto many = storage().list_claims_of("w4", before, std::nullopt, limit);
    ASSERT_TRUE(many) << many.error().message();
    std::vector<std::string> ids;
    for (const auto& claim : *many) ids.push_back(claim.job_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "each claim once";
    EXPECT_EQ(ids.size(), std::min(limit, claimed.size()));
    EXPECT_TRUE(std::includes(claimed.begin(), claimed.end(), ids.begin(), ids.end()));
  }
}

TEST_P(AttemptLifecycleTest, ProgressAndErrorRecords) {
  Job j = pending(std::string("n"));
  ASSERT_OK(storage().update_progress(j.id, 100, std::string("n")));
  EXPECT_EQ(find(j.id)->progress, 100);
  // The job does not exist either, yet the message is about the range: the value is checked before
  // the job is looked up. With a value in range the same id gives job-not-found below.
  for (std::int32_t bad : {101, -1}) {
    auto r = storage().update_progress("no-such-job", bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "progress must be between 0 and 100");
  }
  auto gone = storage().update_progress("no-such-job", 5, std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), CoreError::Kind::JobNotFound);

  // Written with attempt 1 before attempt 0 and expected back as 0, 1: the list is ordered by
  // attempt and not by the order of writing.
  ASSERT_OK(storage().record_job_error(j.id, 1, "second", std::nullopt));
  ASSERT_OK(storage().record_job_error(j.id, 0, "first", std::string("n")));
  // The job is in namespace n, so for a caller of m the call succeeds but stores nothing. Without
  // a namespace the row is kept even for an unknown job, as the next call shows.
  ASSERT_OK(storage().record_job_error(j.id, 2, "hidden", std::string("m")));
  ASSERT_OK(storage().record_job_error("no-such-job", 0, "kept anyway", std::nullopt));
  auto errors = storage().get_job_errors(j.id, std::nullopt);
  ASSERT_TRUE(errors);
  ASSERT_EQ(errors->size(), 2u);
  EXPECT_EQ((*errors)[0].error, "first");
  EXPECT_EQ((*errors)[1].error, "second");
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "job_errors", "job_id = 'no-such-job'"), 1);
  }
}

KESTAL_ALL_BACKENDS(AttemptLifecycleTest);

// Revoke and purge against a claim committing while the batch reads. SQLite's
// IMMEDIATE transactions exclude the race; on PostgreSQL the batch must hold
// its rows, or it archives a job that is already running.
class BulkCancelClaimRaceTest : public testing::AttemptTest {};

TEST_P(BulkCancelClaimRaceTest, AJobClaimedDuringTheBatchKeepsRunning) {
  const std::vector<std::pair<std::string, std::function<Result<std::uint64_t>(Storage&, const Job&)>>> ops = {
      {"revoke_task", [](Storage& s, const Job& j) { return s.revoke_task(j.task_name); }},
      {"purge_queue", [](Storage& s, const Job& j) { return s.purge_queue(j.queue); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    Job j = pending();
    // A connection of its own, so that its transaction can stay open while the batch runs on the
    // store's and the polling on the fixture's.
    auto claimer = raw_conn();
    ASSERT_TRUE(claimer) << claimer.error().message();
    ASSERT_OK(claimer->exec_script("BEGIN"));
    ASSERT_OK(claimer->execute(sql::Statement{"UPDATE jobs SET status = 1 WHERE id = '" + j.id + "'", {}, false}));

    // Asked after the UPDATE because PostgreSQL gives a transaction its id at the first write;
    // before that backend_xid is null.
    auto xid = claimer->query(sql::Statement{
        "SELECT backend_xid::text FROM pg_stat_activity WHERE pid = pg_backend_pid()", {}, false});
    ASSERT_TRUE(xid && xid->size() == 1);
    const std::string claim_xid = *xid->rows[0].text(0);

    Result<std::uint64_t> cancelled = std::uint64_t{0};
    std::thread t([&] { cancelled = op(storage(), j); });
    // Commit the claim once the batch waits for the claiming transaction.
    bool waiting = false;
    for (int i = 0; i < 5000 && !waiting; ++i) {
      // A transaction blocked by a row another one has changed waits for that one's id, which
      // shows in pg_locks as a transactionid lock not granted. Matching the claimer's id keeps
      // unrelated waits out.
      auto w = db().query(sql::Statement{"SELECT COUNT(*) FROM pg_locks WHERE locktype = 'transactionid' AND NOT "
                                         "granted AND transactionid::text = '" + claim_xid + "'",
                                         {}, false});
      waiting = w && *w->rows[0].i64(0) > 0;
      if (!waiting) std::this_thread::yield();
    }
    // Committed even if no wait was seen, since a batch still blocked on the row would otherwise
    // keep the join from returning. The missing wait is reported after the join.
    ASSERT_OK(claimer->exec_script("COMMIT"));
    t.join();
    EXPECT_TRUE(waiting) << "the batch never waited for the claim";
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    // Once the claim commits, the batch must look at the status again, find the job Running and
    // pass it over, so it counts none.
    EXPECT_EQ(*cancelled, 0u);
    EXPECT_TRUE(live(j.id));
    EXPECT_EQ(find(j.id)->status, JobStatus::Running);
    // Leaves the jobs table empty for the next operation.
    exec("DELETE FROM jobs");
  }
}

// Run on PostgreSQL alone: the test reads its system views and needs two write transactions open
// at once.
INSTANTIATE_TEST_SUITE_P(Backends, BulkCancelClaimRaceTest, ::testing::Values(testing::Backend::Postgres),
                         testing::backend_name);

}  // namespace
}  // namespace kestal
