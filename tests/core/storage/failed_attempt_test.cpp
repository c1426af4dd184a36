// Ending a failed attempt through the Storage seam on every backend: the
// error row, the retry or the dead-letter move and the release of the claim
// are one write, so each failed attempt leaves exactly one error row, a
// caller whose attempt no longer holds the job writes nothing, and a write
// that fails part way leaves neither the row nor a change of the job.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"
#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/storage/redis/keys.hpp"
#include "redis_attempts.hpp"
#include "sql_conn_fixtures.hpp"
#include "storage_fixtures.hpp"

namespace kestal {
namespace {

using Ns = std::optional<std::string>;

constexpr std::int64_t kFailedRetryAt = 4'000'000'000'000;

// The attempt suites' fixture: a raw connection held on the SQL backends.
class FailedAttemptTest : public testing::AttemptTest {
 protected:
  // A job of `ns` claimed through the seam and held by `owner`; the attempt.
  Attempt run(Job& job, const Ns& ns = std::nullopt, const std::string& owner = "w1") {
    const std::string queue = "failing-" + new_uuid();
    NewJob n;
    n.queue = queue;
    n.task_name = "flaky";
    n.payload = {7};
    n.max_retries = 3;
    n.namespace_ = ns;
    auto stored = storage().insert_job(n);
    EXPECT_TRUE(stored) << stored.error().message();
    const std::vector<std::string> queues{queue};
    auto got = storage().claim_batch(queues, now_ms(), ns, 1, {});
    EXPECT_TRUE(got && got->size() == 1) << (got ? "nothing claimed" : got.error().message());
    if (!got || got->empty()) return {};
    job = (*got)[0];
    auto epoch = storage().claim_execution(job.id, owner);
    EXPECT_TRUE(epoch && *epoch) << "the claim is taken";
    return Attempt{owner, job.retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }
  // Claims the job again after a retry, as the next attempt.
  Attempt rerun(Job& job, const std::string& owner = "w1") {
    const std::vector<std::string> queues{job.queue};
    if (is_sql()) exec("UPDATE jobs SET scheduled_at = 0 WHERE id = '" + job.id + "'");
    else testing::redis_update_job(*redis_space(), job.id, [](Job& d) { d.scheduled_at = 0; });
    auto got = storage().claim_batch(queues, now_ms(), job.namespace_, 1, {});
    EXPECT_TRUE(got && got->size() == 1) << (got ? "nothing claimed" : got.error().message());
    if (!got || got->empty()) return {};
    job = (*got)[0];
    auto epoch = storage().claim_execution(job.id, owner);
    EXPECT_TRUE(epoch && *epoch);
    return Attempt{owner, job.retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }

  std::vector<JobError> errors(const std::string& id) {
    auto e = storage().get_job_errors(id, std::nullopt);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : std::vector<JobError>{};
  }
  Job find(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << "job " << id;
    return j && *j ? **j : Job{};
  }
  std::vector<DeadJobEntry> dead_of(const std::string& id) {
    auto all = storage().dead_letters(1000, 0, std::nullopt);
    EXPECT_TRUE(all) << all.error().message();
    std::vector<DeadJobEntry> out;
    if (all)
      for (auto& e : *all)
        if (e.original_job_id == id) out.push_back(std::move(e));
    return out;
  }
  bool claim_held(const std::string& id) {
    if (is_redis()) return testing::redis_claim(*redis_space(), id).has_value();
    return testing::count_rows(db(), "execution_claims", "job_id = '" + id + "'") == 1;
  }
};

FailedAttempt failed_retry(const Job& j, std::int32_t number, std::string error = "boom") {
  return FailedAttempt{j.id, number, std::move(error), RetryAt{kFailedRetryAt}};
}
FailedAttempt failed_dead(const Job& j, std::int32_t number, Ns metadata = std::nullopt,
                          std::string error = "boom") {
  return FailedAttempt{j.id, number, std::move(error), ToDeadLetters{j, std::move(metadata)}};
}

struct FailedEndCase {
  std::string name;
  Ns ns;
  bool dead;
  Ns metadata;
};

TEST_P(FailedAttemptTest, EachFailedAttemptLeavesOneErrorRowAndEndsTheJob) {
  const std::vector<FailedEndCase> cases{
      {"retry", std::nullopt, false, std::nullopt},
      {"retry_in_namespace", "tenant", false, std::nullopt},
      {"dead", std::nullopt, true, std::nullopt},
      {"dead_budget_spent", std::nullopt, true, "retry_budget_exhausted"},
      {"dead_in_namespace", "tenant", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    const Attempt a = run(j, c.ns);
    ASSERT_FALSE(HasFailure());
    const FailedAttempt failed = c.dead ? failed_dead(j, a.number, c.metadata, "boom: " + c.name)
                                        : failed_retry(j, a.number, "boom: " + c.name);
    ASSERT_OK(storage().fail_attempt(failed, c.ns, a));

    auto rows = errors(j.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].job_id, j.id);
    EXPECT_EQ(rows[0].attempt, a.number);
    EXPECT_EQ(rows[0].error, "boom: " + c.name);
    EXPECT_FALSE(claim_held(j.id)) << "the claim goes with the attempt";

    const Job after = find(j.id);
    const auto entries = dead_of(j.id);
    if (c.dead) {
      EXPECT_EQ(after.status, JobStatus::Dead);
      EXPECT_EQ(after.error, "boom: " + c.name);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].error, "boom: " + c.name);
      EXPECT_FALSE(entries[0].shed);
      EXPECT_EQ(entries[0].namespace_, c.ns);
      if (c.metadata) {
        EXPECT_EQ(entries[0].metadata, c.metadata);
      }
    } else {
      EXPECT_EQ(after.status, JobStatus::Pending);
      EXPECT_EQ(after.retry_count, a.number + 1);
      EXPECT_EQ(after.scheduled_at, kFailedRetryAt);
      EXPECT_FALSE(after.error);
      EXPECT_TRUE(entries.empty());
    }

    // The same result delivered again finds the attempt ended: refused, and
    // no second row.
    auto again = storage().fail_attempt(failed, c.ns, a);
    ASSERT_FALSE(again) << "an attempt is ended once";
    // A retried job is held by nobody now; a dead one has left the live jobs.
    EXPECT_EQ(again.error().kind(), c.dead ? CoreError::Kind::JobNotFound : CoreError::Kind::ClaimLost)
        << again.error().message();
    EXPECT_EQ(errors(j.id).size(), 1u);
    EXPECT_EQ(dead_of(j.id).size(), entries.size());
  }
}

TEST_P(FailedAttemptTest, RetriedJobCollectsOneRowPerAttemptUntilItGoesDead) {
  Job j;
  Attempt a = run(j);
  ASSERT_FALSE(HasFailure());
  ASSERT_OK(storage().fail_attempt(failed_retry(j, a.number, "first"), std::nullopt, a));
  a = rerun(j);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(a.number, 1);
  ASSERT_OK(storage().fail_attempt(failed_retry(j, a.number, "second"), std::nullopt, a));
  a = rerun(j);
  ASSERT_FALSE(HasFailure());
  ASSERT_OK(storage().fail_attempt(failed_dead(j, a.number, std::nullopt, "third"), std::nullopt, a));

  const auto rows = errors(j.id);
  ASSERT_EQ(rows.size(), 3u);
  const std::vector<std::string> texts{"first", "second", "third"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].attempt, static_cast<std::int32_t>(i));
    EXPECT_EQ(rows[i].error, texts[i]);
  }
  EXPECT_EQ(find(j.id).status, JobStatus::Dead);
  EXPECT_EQ(dead_of(j.id).size(), 1u);
}

// A result presented by an attempt that no longer holds the job.
struct FailedStaleCase {
  std::string name;
  std::function<void(Attempt&)> present;
  Ns job_ns;
  Ns caller_ns;
};

TEST_P(FailedAttemptTest, FencedOutCallerWritesNothing) {
  const std::vector<FailedStaleCase> cases{
      {"other_owner", [](Attempt& a) { a.owner = "w2"; }, std::nullopt, std::nullopt},
      {"earlier_attempt", [](Attempt& a) { a.number -= 1; }, std::nullopt, std::nullopt},
      {"later_attempt", [](Attempt& a) { a.number += 1; }, std::nullopt, std::nullopt},
      {"other_epoch", [](Attempt& a) { *a.epoch ^= 1; }, std::nullopt, std::nullopt},
      {"other_namespace", [](Attempt&) {}, "a", "b"},
  };
  for (const bool dead : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (dead ? " dead" : " retry"));
      Job j;
      Attempt held = run(j, c.job_ns);
      ASSERT_FALSE(HasFailure());
      if (c.name == "earlier_attempt") {
        // A job on its second attempt, so that an earlier one exists.
        ASSERT_OK(storage().fail_attempt(failed_retry(j, held.number, "first"), c.job_ns, held));
        held = rerun(j);
        ASSERT_FALSE(HasFailure());
      }
      const std::size_t rows_before = errors(j.id).size();
      Attempt stale = held;
      c.present(stale);
      const FailedAttempt failed = dead ? failed_dead(j, stale.number) : failed_retry(j, stale.number);
      auto r = storage().fail_attempt(failed, c.caller_ns, stale);
      ASSERT_FALSE(r) << "a stale attempt must not end the job";
      EXPECT_TRUE(r.error().kind() == CoreError::Kind::ClaimLost ||
                  r.error().kind() == CoreError::Kind::JobNotFound)
          << r.error().message();
      EXPECT_EQ(errors(j.id).size(), rows_before) << "no error row for a fenced-out attempt";
      const Job after = find(j.id);
      EXPECT_EQ(after.status, JobStatus::Running);
      EXPECT_EQ(after.retry_count, held.number);
      EXPECT_TRUE(claim_held(j.id));
      EXPECT_TRUE(dead_of(j.id).empty());

      // The holder still ends it.
      const FailedAttempt mine = dead ? failed_dead(j, held.number) : failed_retry(j, held.number);
      ASSERT_OK(storage().fail_attempt(mine, c.job_ns, held));
      EXPECT_EQ(errors(j.id).size(), rows_before + 1);
    }
  }
}

TEST_P(FailedAttemptTest, JobNoLongerRunningGetsNoErrorRow) {
  // Ended by another path (an operator's requeue) before the result came.
  for (const bool dead : {false, true}) {
    SCOPED_TRACE(dead ? "dead" : "retry");
    Job j;
    const Attempt a = run(j);
    ASSERT_FALSE(HasFailure());
    auto requeued = storage().requeue_job(j.id, 0);
    ASSERT_TRUE(requeued && *requeued);
    const FailedAttempt failed = dead ? failed_dead(j, a.number) : failed_retry(j, a.number);
    auto fenced = storage().fail_attempt(failed, std::nullopt, a);
    ASSERT_FALSE(fenced);
    EXPECT_EQ(fenced.error().kind(), CoreError::Kind::ClaimLost) << fenced.error().message();
    EXPECT_TRUE(errors(j.id).empty());
    EXPECT_EQ(find(j.id).status, JobStatus::Pending);
    EXPECT_EQ(find(j.id).retry_count, a.number);
    EXPECT_TRUE(dead_of(j.id).empty());
  }
}

// A write that fails after it began: on SQL a table the move needs is out of
// reach, so the statement after the error row (and, for the retry, after
// the job's update) fails; on Redis the job's error list is of the wrong
// type, so the script fails on its first write, after its checks.
TEST_P(FailedAttemptTest, FailurePartWayLeavesNeitherRowNorChange) {
  struct PartWayFailure {
    std::string name;
    bool dead;
    bool fenced;
  };
  const std::vector<PartWayFailure> injections{
      {"dead_letter_insert", true, true},
      {"claim_release_after_retry", false, false},
      {"fenced_retry", false, true},
  };
  for (const auto& in : injections) {
    SCOPED_TRACE(in.name);
    Job j;
    const Attempt a = run(j);
    ASSERT_FALSE(HasFailure());
    std::function<void()> restore;
    const std::string error_list = storage::redis::Keys(is_redis() ? redis_space()->prefix() : "")
                                       .key({"job_errors", j.id});
    if (is_redis()) {
      redis_space()->raw().cmd({"SET", error_list, "not a list"});
      restore = [&] { redis_space()->raw().cmd({"DEL", error_list}); };
    } else if (in.dead) {
      exec("ALTER TABLE dead_letter RENAME TO dead_letter_away");
      restore = [&] { exec("ALTER TABLE dead_letter_away RENAME TO dead_letter"); };
    } else if (!in.fenced) {
      exec("ALTER TABLE execution_claims RENAME TO execution_claims_away");
      restore = [&] { exec("ALTER TABLE execution_claims_away RENAME TO execution_claims"); };
    } else {
      // The fence reads the claim after the error row went in.
      exec("ALTER TABLE execution_claims RENAME TO execution_claims_away");
      restore = [&] { exec("ALTER TABLE execution_claims_away RENAME TO execution_claims"); };
    }
    const FailedAttempt failed = in.dead ? failed_dead(j, a.number) : failed_retry(j, a.number);
    auto r = storage().fail_attempt(failed, std::nullopt, in.fenced ? std::optional<Attempt>(a) : std::nullopt);
    restore();
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(r) << "the injected failure is reported";

    EXPECT_TRUE(errors(j.id).empty()) << "the error row went back with the failed write";
    const Job after = find(j.id);
    EXPECT_EQ(after.status, JobStatus::Running);
    EXPECT_EQ(after.retry_count, a.number);
    EXPECT_TRUE(claim_held(j.id));
    EXPECT_TRUE(dead_of(j.id).empty());

    // Once the store is whole again the same result ends the attempt.
    ASSERT_OK(storage().fail_attempt(failed, std::nullopt, a));
    EXPECT_EQ(errors(j.id).size(), 1u);
    EXPECT_FALSE(claim_held(j.id));
  }
}

KESTAL_ALL_BACKENDS(FailedAttemptTest);

}  // namespace
}  // namespace kestal
