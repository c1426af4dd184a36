// Durable-step rows through the Storage seam and the step store bound to one
// attempt: replays, the divergence texts, the limits at their edges, sleeps
// and their deadlines, and the fence on every write. On every backend; the
// set-up of a Running job and the reads of stored rows are per backend.
#include <gtest/gtest.h>

#include <functional>

#include "attempt_fixtures.hpp"
#include "job_store_fixtures.hpp"
#include "kestal/storage/storage_step_store.hpp"
#include "redis_attempts.hpp"

namespace kestal {
namespace {

using testing::count_rows;
using testing::make_job;

class StepRowsTest : public testing::JobStoreTest {
 protected:
  // A running job and a store bound to its attempt.
  std::unique_ptr<StorageStepStore> store_for(Job& j) {
    Attempt a = running(j);
    return std::make_unique<StorageStepStore>(storage_ptr(), a);
  }
  static StepWrite run(const Job& j, std::uint32_t pos, std::string key, std::optional<Bytes> result) {
    return StepWrite{j.id, std::move(key), std::move(result), pos, StepKind::Run};
  }
  static StepWrite sleep(const Job& j, std::uint32_t pos, std::string key) {
    return StepWrite{j.id, std::move(key), std::nullopt, pos, StepKind::Sleep};
  }

  // Stores `j` Running at retry_count 2 (started at 900), its claim taken
  // through the seam by `owner`; the attempt that holds it.
  Attempt running(Job& j, const std::string& owner = "w1") {
    if (auto* space = redis_space()) {
      seed_live_redis(*space, j);
      testing::redis_update_job(*space, j.id, [](Job& d) {
        d.status = JobStatus::Running;
        d.started_at = 900;
        d.retry_count = 2;
      });
    } else {
      EXPECT_TRUE(testing::put_live(db(), j));
      update("UPDATE jobs SET status = 1, started_at = 900, retry_count = 2 WHERE id = '{}'", j.id);
    }
    j.status = JobStatus::Running;
    j.retry_count = 2;
    j.started_at = 900;
    return claim(j, owner);
  }
  // A new claim of `owner` on the job, as the poller takes it.
  Attempt claim(const Job& j, const std::string& owner) {
    auto epoch = storage().claim_execution(j.id, owner);
    EXPECT_TRUE(epoch && *epoch) << "the claim is taken";
    return Attempt{owner, 2, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }
  // Puts the (parked) job back to Running, as a claim of its next attempt does.
  void set_running(const Job& j) {
    if (auto* space = redis_space())
      return testing::redis_update_job(*space, j.id, [](Job& d) {
        d.status = JobStatus::Running;
        d.started_at = 60000;
      });
    update("UPDATE jobs SET status = 1, started_at = 60000 WHERE id = '{}'", j.id);
  }
  // The claim goes missing (purged) while its attempt still runs.
  void drop_claim(const Job& j) {
    if (auto* space = redis_space()) return testing::redis_drop_claim(*space, j.id);
    update("DELETE FROM execution_claims WHERE job_id = '{}'", j.id);
  }
  std::int64_t claims(const Job& j) {
    if (auto* space = redis_space()) return testing::redis_claim(*space, j.id) ? 1 : 0;
    return count_rows(db(), "execution_claims", "job_id = '" + j.id + "'");
  }
  // Rewrites the sleep stored at `pos` without its deadline.
  void drop_deadline(const Job& j, std::uint32_t pos) {
    if (auto* space = redis_space()) {
      const std::string key = testing::redis_steps_key(*space, j.id);
      auto row = space->raw().cmd({"HGET", key, std::to_string(pos)}).text;
      const auto at = row.find("\"wake_at\":");
      ASSERT_NE(at, std::string::npos) << row;
      row = row.substr(0, at) + "\"wake_at\":null}";
      space->raw().cmd({"HSET", key, std::to_string(pos), row});
      return;
    }
    update("UPDATE job_steps SET wake_at = NULL WHERE job_id = '{}'", j.id);
  }
  std::int64_t rows(const Job& j) {
    if (auto* space = redis_space()) return testing::redis_step_rows(*space, j.id);
    return count_rows(db(), "job_steps", "job_id = '" + j.id + "'");
  }
  // The job live or archived (none when gone from both).
  std::optional<Job> find(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : std::nullopt;
  }
  // The text the backend answers a gap in the positions with: the SQL
  // backends name the position expected, Redis only that it is the next one.
  std::string expected_for_gap(std::uint32_t next) const {
    return is_redis() ? "the next unused position" : "position " + std::to_string(next);
  }

 private:
  storage::sql_common::SqlConn db() {
    if (!held_) {
      auto c = raw_conn();
      EXPECT_TRUE(c) << c.error().message();
      held_.emplace(std::move(*c));
    }
    return testing::sql_conn(*held_);
  }
  void update(const std::string& text, const std::string& id) {
    auto n = db().execute(sql::Statement{fmt::format(fmt::runtime(text), id), {}, false});
    ASSERT_TRUE(n) << text << ": " << n.error().message();
  }
  void TearDown() override {
    held_.reset();
    BackendTest::TearDown();
  }

  std::optional<testing::AnyConn> held_;
};

// One commit after the steps of `stored` (run steps "a", "b", ... at 0, 1, ...
// with 2-byte results) and what it must answer.
struct StepCase {
  std::string name;
  int stored;
  std::function<StepWrite(const Job&)> write;
  StepLimits limits;
  std::optional<bool> already;  // the answer when the commit succeeds
  std::string error;            // the message when it fails
};

Bytes two() { return Bytes{7, 7}; }

std::vector<StepCase> step_cases() {
  const StepLimits plenty;
  auto at = [](std::uint32_t pos, std::string key, std::optional<Bytes> r) {
    return [=](const Job& j) { return StepWrite{j.id, key, r, pos, StepKind::Run}; };
  };
  StepLimits three_steps;
  three_steps.step_count = 3;
  StepLimits ten_bytes;
  ten_bytes.total_bytes = 10;
  StepLimits capped;
  capped.step_count = 200000;
  capped.step_bytes = 1u << 30;
  return {
      {"first_step", 0, at(0, "a", two()), plenty, false, ""},
      {"replay", 1, at(0, "a", two()), plenty, true, ""},
      {"replay_ignores_limits", 3, at(1, "b", two()), three_steps, true, ""},
      {"no_result_matches_stored_empty", 0, at(0, "a", std::nullopt), plenty, false, ""},
      {"different_result",
       1, at(0, "a", Bytes{7, 8}), plenty, std::nullopt,
       "step divergence on job {} at position 0: expected the stored result of 'a', found a different result for the "
       "same step"},
      {"different_key",
       1, at(0, "z", two()), plenty, std::nullopt,
       "step divergence on job {} at position 0: expected a run step 'a', found a run step 'z'"},
      {"gap", 1, at(2, "c", two()), plenty, std::nullopt,
       "step divergence on job {} at position 2: expected {}, found position 2"},
      {"key_taken", 1, at(1, "a", two()), plenty, std::nullopt,
       "step divergence on job {} at position 1: expected an unused step key, found 'a', already committed at "
       "position 0"},
      {"count_at_limit", 2, at(2, "c", two()), three_steps, false, ""},
      {"count_over_limit", 3, at(3, "d", two()), three_steps, std::nullopt,
       "step 'd' exceeds the step count limit: 4 > 3"},
      {"count_capped", 0, at(0, "a", two()), capped, false, ""},
      {"total_at_limit", 3, at(3, "d", Bytes(4, 1)), ten_bytes, false, ""},
      {"total_over_limit", 3, at(3, "d", Bytes(5, 1)), ten_bytes, std::nullopt,
       "step 'd' exceeds the total bytes limit: 11 > 10"},
      {"step_bytes_at_cap", 0, at(0, "a", Bytes(StepLimits::kStepBytesCap, 1)), capped, false, ""},
      {"step_bytes_over_cap", 0, at(0, "a", Bytes(StepLimits::kStepBytesCap + 1, 1)), capped, std::nullopt,
       "step 'a' exceeds the step bytes limit: 1048577 > 1048576"},
  };
}

TEST_P(StepRowsTest, RunStepTable) {
  for (const auto& c : step_cases()) {
    SCOPED_TRACE(c.name);
    Job j = make_job();
    auto store = store_for(j);
    StepLimits loose;
    loose.total_bytes = 1u << 20;
    for (int i = 0; i < c.stored; ++i) {
      auto put = store->commit_step(run(j, i, std::string(1, static_cast<char>('a' + i)), two()), loose, std::nullopt);
      ASSERT_TRUE(put && !*put);
    }
    const auto before = rows(j);
    auto got = store->commit_step(c.write(j), c.limits, std::nullopt);
    if (c.already) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.already);
      EXPECT_EQ(rows(j), before + (*c.already ? 0 : 1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), j.id, expected_for_gap(1)));
      EXPECT_EQ(rows(j), before) << "a refused commit writes nothing";
    }
  }
}

TEST_P(StepRowsTest, StepBytesAreCheckedBeforeStorage) {
  // No such job and no such claim: only a check made before storage answers
  // with the limit rather than the lost claim.
  StorageStepStore store(storage_ptr(), Attempt{"w1", 0, 1});
  StepLimits limits;
  limits.step_bytes = 4;
  auto got = store.commit_step(StepWrite{"no-such-job", "k", Bytes(5, 0), 0, StepKind::Run}, limits, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), CoreError::Kind::StepLimitExceeded);
  auto fits = store.commit_step(StepWrite{"no-such-job", "k", Bytes(4, 0), 0, StepKind::Run}, limits, std::nullopt);
  ASSERT_FALSE(fits);
  EXPECT_EQ(fits.error().kind(), CoreError::Kind::ClaimLost);
}

TEST_P(StepRowsTest, SleepParksTheJobAndTheFirstDeadlineWins) {
  Job j = make_job();
  auto store = store_for(j);
  ASSERT_TRUE(store->commit_step(run(j, 0, "fetch", Bytes{1}), StepLimits{}, std::nullopt));
  auto first = store->commit_sleep_step(sleep(j, 1, "nap"), 50000, StepLimits{}, std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->already_held);
  EXPECT_EQ(first->deadline, 50000);
  auto parked = find(j.id);
  EXPECT_EQ(parked->status, JobStatus::Pending);
  EXPECT_EQ(parked->scheduled_at, 50000);
  EXPECT_EQ(parked->started_at, std::nullopt);
  EXPECT_EQ(parked->retry_count, 2) << "a sleep continues the same attempt";
  EXPECT_EQ(claims(j), 0);

  // Claimed again: the same sleep keeps its first deadline.
  set_running(j);
  StorageStepStore again(storage_ptr(), claim(j, "w3"));
  auto loaded = again.load_steps(j.id, std::nullopt);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1].kind, StepKind::Sleep);
  EXPECT_EQ((*loaded)[1].wake_at, 50000);
  auto replay = again.commit_sleep_step(sleep(j, 1, "nap"), 90000, StepLimits{}, std::nullopt);
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->already_held);
  EXPECT_EQ(replay->deadline, 50000);
  EXPECT_EQ(find(j.id)->scheduled_at, 50000);
  EXPECT_EQ(rows(j), 2);

  // A sleep once the job is no longer Running is refused whole.
  auto late = again.commit_sleep_step(sleep(j, 2, "later"), 1, StepLimits{}, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), CoreError::Kind::ClaimLost);
  EXPECT_EQ(rows(j), 2);
}

TEST_P(StepRowsTest, SleepDivergences) {
  Job j = make_job();
  auto store = store_for(j);
  ASSERT_TRUE(store->commit_sleep_step(sleep(j, 0, "nap"), 10, StepLimits{}, std::nullopt));
  set_running(j);
  auto run_there = store->commit_step(run(j, 0, "nap", Bytes{}), StepLimits{}, std::nullopt);
  ASSERT_FALSE(run_there);
  EXPECT_EQ(run_there.error().message(), "step divergence on job " + j.id +
                                             " at position 0: expected a sleep step 'nap', found a run step 'nap'");
  auto other_key = store->commit_sleep_step(sleep(j, 0, "doze"), 10, StepLimits{}, std::nullopt);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(),
            "step divergence on job " + j.id + " at position 0: expected a sleep step 'nap', found a sleep step 'doze'");
  drop_deadline(j, 0);
  auto no_deadline = store->commit_sleep_step(sleep(j, 0, "nap"), 10, StepLimits{}, std::nullopt);
  ASSERT_FALSE(no_deadline);
  EXPECT_EQ(no_deadline.error().message(), "step divergence on job " + j.id +
                                               " at position 0: expected a sleep step with a deadline, found 'nap' "
                                               "with none");
  EXPECT_EQ(find(j.id)->status, JobStatus::Running) << "a refused sleep leaves the job running";

  Job k = make_job();
  auto other = store_for(k);
  ASSERT_TRUE(other->commit_step(run(k, 0, "a", two()), StepLimits{}, std::nullopt));
  auto sleep_there = other->commit_sleep_step(sleep(k, 0, "a"), 10, StepLimits{}, std::nullopt);
  ASSERT_FALSE(sleep_there);
  EXPECT_EQ(sleep_there.error().message(),
            "step divergence on job " + k.id + " at position 0: expected a run step 'a', found a sleep step 'a'");
}

TEST_P(StepRowsTest, WritesAreFencedOnTheAttempt) {
  Job j = make_job();
  Attempt a = running(j);
  struct Stale {
    std::string name;
    Attempt attempt;
  };
  for (const auto& s : std::vector<Stale>{{"other_owner", Attempt{"w2", a.number, a.epoch}},
                                          {"other_epoch", Attempt{"w1", a.number, *a.epoch ^ 1}},
                                          {"old_attempt", Attempt{"w1", a.number - 1, a.epoch}}}) {
    SCOPED_TRACE(s.name);
    StorageStepStore stale(storage_ptr(), s.attempt);
    auto r = stale.commit_step(run(j, 0, "a", two()), StepLimits{}, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost);
    auto z = stale.commit_sleep_step(sleep(j, 0, "z"), 5, StepLimits{}, std::nullopt);
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().kind(), CoreError::Kind::ClaimLost);
    EXPECT_EQ(rows(j), 0);
    EXPECT_EQ(find(j.id)->status, JobStatus::Running);
  }
  // The claim row went missing while the attempt still holds the job: the
  // step goes in and the claim comes back for the attempt.
  drop_claim(j);
  StorageStepStore holder(storage_ptr(), a);
  auto ok = holder.commit_step(run(j, 0, "a", two()), StepLimits{}, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(claims(j), 1);
  // The restored claim lets the attempt go on, and only that attempt.
  auto next = holder.commit_step(run(j, 1, "b", two()), StepLimits{}, std::nullopt);
  ASSERT_TRUE(next) << next.error().message();
  StorageStepStore other(storage_ptr(), Attempt{"w1", a.number, *a.epoch ^ 1});
  auto refused = other.commit_step(run(j, 2, "c", two()), StepLimits{}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::ClaimLost);
  auto check = storage().check_fence(j.id, a, std::nullopt);
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_FALSE(*check);
}

TEST_P(StepRowsTest, LoadReadsPositionsInOrderWithinTheNamespace) {
  Job j = make_job(JobStatus::Pending, std::string("tenant"));
  auto store = store_for(j);
  for (std::uint32_t i = 0; i < 3; ++i)
    ASSERT_TRUE(store->commit_step(run(j, i, "k" + std::to_string(i), Bytes{static_cast<std::uint8_t>(i)}),
                                   StepLimits{}, std::nullopt));
  auto all = store->load_steps(j.id, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*all)[i].seq, i);
    EXPECT_EQ((*all)[i].result, Bytes{static_cast<std::uint8_t>(i)});
    EXPECT_EQ((*all)[i].job_id, j.id);
  }
  auto mine = store->load_steps(j.id, std::string("tenant"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->size(), 3u);
  auto other = store->load_steps(j.id, std::string("else"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
  auto none = store->load_steps("no-such-job", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(store->supports_steps());
}

KESTAL_ALL_BACKENDS(StepRowsTest);

}  // namespace
}  // namespace kestal
