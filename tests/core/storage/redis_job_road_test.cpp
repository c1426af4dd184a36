// The road of a job on Redis through the Storage seam: claim, execution
// claim, completion, retry, requeue and the stored keys each step leaves.
#include <gtest/gtest.h>

#include "assert_ok.hpp"
#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"

namespace kestal {
namespace {

using testing::BackendTest;

// Each test walks a job through the Storage interface and then looks at the raw keys, to check
// that document, sets and queue changed together. The raw access makes the fixture depend on the
// Redis key space.
class RedisJobRoadTest : public BackendTest {
 protected:
  std::string key(std::string_view k) { return redis_space()->prefix() + std::string(k); }
  testing::RawRedis& raw() { return redis_space()->raw(); }

  Job enqueue(std::string queue = "q", std::int64_t scheduled_at = 0, std::int32_t priority = 0,
              std::vector<std::string> deps = {}) {
    NewJob n;
    n.queue = std::move(queue);
    n.task_name = "t";
    n.payload = {1, 2, 3};
    n.scheduled_at = scheduled_at;
    n.priority = priority;
    n.max_retries = 3;
    n.depends_on = std::move(deps);
    auto j = storage().insert_job(n);
    EXPECT_TRUE(j) << j.error().message();
    // A gtest ASSERT cannot be used in a function that returns a value. The failure is recorded
    // with EXPECT and an empty job is returned so the caller can go on.
    return j ? *j : Job{};
  }

  // Claims one job of `queue` with an execution claim for "w1".
  std::pair<Job, Attempt> claim(std::string queue = "q") {
    const std::vector<std::string> queues{std::move(queue)};
    auto got = storage().claim_batch(queues, now_ms(), std::nullopt, 1, {});
    EXPECT_TRUE(got) << got.error().message();
    if (!got || got->empty()) {
      // Returning early keeps front() from being called on an empty batch; the added failure still
      // marks the test as failed.
      ADD_FAILURE() << "nothing claimed";
      return {};
    }
    Job j = got->front();
    auto epoch = storage().claim_execution(j.id, "w1");
    EXPECT_TRUE(epoch && *epoch);
    // The attempt consists of owner, retry count and epoch, which later calls compare with the
    // stored state. The first star on `epoch` opens the Result, the second the optional inside it.
    return {j, Attempt{"w1", j.retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()}};
  }

  bool member(const std::string& set, const std::string& id) {
    return raw().integer({"SISMEMBER", key(set), id}) == 1;
  }
};

TEST_P(RedisJobRoadTest, ClaimCompleteArchivesWithResultAndMetric) {
  Job j = enqueue();
  auto [claimed, attempt] = claim();
  EXPECT_EQ(claimed.id, j.id);
  EXPECT_EQ(claimed.status, JobStatus::Running);
  ASSERT_TRUE(claimed.started_at.has_value());
  // The claim must move the job from the Pending set 0 to the Running set 1 and take it off the
  // queue's pending index. A job left in that index could be offered again.
  EXPECT_TRUE(member("jobs:status:1", j.id));
  EXPECT_FALSE(member("jobs:status:0", j.id));
  EXPECT_FALSE(raw().score(key("queue:q:pending"), j.id));
  ASSERT_TRUE(raw().get(key("exec_claim:" + j.id)));

  const std::vector<CompletedJob> items{{j.id, "t", Bytes{9, 8}, 1234, attempt}};
  ASSERT_OK_AND_ASSIGN(auto stale, storage().complete_jobs(items, std::nullopt));
  // complete_jobs returns the ids it refused as stale, so an empty list means the item was
  // accepted.
  EXPECT_TRUE(stale.empty());
  ASSERT_OK_AND_ASSIGN(auto done, storage().get_job(j.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, JobStatus::Complete);
  EXPECT_EQ(done->result, (Bytes{9, 8}));
  EXPECT_TRUE(done->completed_at.has_value());
  // Every other field kept its stored value.
  EXPECT_EQ(done->payload, (Bytes{1, 2, 3}));
  EXPECT_EQ(done->started_at, claimed.started_at);
  // The live document and the execution claim must be gone once the archive holds the job. get_job
  // above already found it there, so a reader needs no separate call for finished jobs.
  EXPECT_FALSE(raw().get(key("job:" + j.id)));
  EXPECT_FALSE(raw().get(key("exec_claim:" + j.id)));
  EXPECT_FALSE(member("jobs:status:1", j.id));
  EXPECT_TRUE(member("archived:status:2", j.id));
  // The completion has recorded one metric for the task by itself; the test makes no record_metric
  // call.
  EXPECT_EQ(raw().integer({"ZCARD", key("metrics:by_task:t")}), 1);
}

TEST_P(RedisJobRoadTest, StaleAttemptIsRefusedEverywhere) {
  Job j = enqueue();
  auto [claimed, attempt] = claim();
  // The attempt fails and is retried; a second attempt holds the job.
  ASSERT_OK(storage().retry_job(j.id, 0, std::nullopt, attempt));
  // The retry raised the count from 0 to 1, so the second attempt differs from the first in its
  // count although the owner "w1" is the same.
  auto [again, second] = claim();
  ASSERT_EQ(again.id, j.id);
  EXPECT_EQ(again.retry_count, 1);

  // check_fence answers true when the attempt has been superseded, so true is the bad news here
  // and false means it still holds the job.
  ASSERT_OK_AND_ASSIGN(bool superseded, storage().check_fence(j.id, attempt, std::nullopt));
  EXPECT_TRUE(superseded);
  ASSERT_OK_AND_ASSIGN(bool held, storage().check_fence(j.id, second, std::nullopt));
  EXPECT_FALSE(held);

  struct Case {
    const char* name;
    std::function<Result<void>(Storage&)> op;
  };
  const Attempt stale = attempt;
  // The lambdas capture by reference, so j, again and stale must outlive the table. Each entry is
  // a different way to end or release a job, tried with the outdated attempt.
  const std::vector<Case> cases = {
      {"complete_job", [&](Storage& s) { return s.complete_job(j.id, std::nullopt, std::nullopt, stale); }},
      {"retry_job", [&](Storage& s) { return s.retry_job(j.id, 0, std::nullopt, stale); }},
      {"reschedule_job", [&](Storage& s) { return s.reschedule_job(j.id, 0, std::nullopt, stale); }},
      {"hand_back_job", [&](Storage& s) { return s.hand_back_job(j.id, 0, std::nullopt, stale); }},
      {"mark_cancelled", [&](Storage& s) { return s.mark_cancelled(j.id, std::nullopt, stale); }},
      {"move_to_dead_letter", [&](Storage& s) { return s.move_to_dead_letter(again, "boom", std::nullopt, false, stale); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op(storage());
    ASSERT_FALSE(r);
    // The refusal must be ClaimLost. Another error kind would mean the call failed for a reason
    // other than the outdated attempt.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
  }
  const std::vector<CompletedJob> items{{j.id, "t", std::nullopt, 1, stale}};
  ASSERT_OK_AND_ASSIGN(auto stale_ids, storage().complete_jobs(items, std::nullopt));
  // The batch call does not fail as a whole for a stale item. It succeeds and names the id, which
  // lets other items in a batch go through.
  EXPECT_EQ(stale_ids, std::vector<std::string>{j.id});

  // The second attempt still holds the job, untouched.
  ASSERT_OK_AND_ASSIGN(auto live, storage().get_job(j.id, std::nullopt));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, JobStatus::Running);
  EXPECT_EQ(live->retry_count, 1);
  // Completing with the second attempt works after all the refusals, so none of them damaged its
  // claim.
  ASSERT_OK(storage().complete_job(j.id, std::nullopt, std::nullopt, second));
}

// TEST_P bodies run only once the suite is instantiated, which this line does for Redis.
KESTAL_REDIS_BACKEND(RedisJobRoadTest);

}  // namespace
}  // namespace kestal
