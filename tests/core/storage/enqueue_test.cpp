// The enqueue transaction bodies over one connection, where a case needs a
// fixed clock.
#include <gtest/gtest.h>

#include "job_store_fixtures.hpp"
#include "storage_fixtures.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/storage/sql_common/enqueue.hpp"

namespace kestal::storage::sql_common {
namespace {

class DebounceSlideTest : public kestal::testing::ConnDialectTest {
 protected:
  // A debounced request made at `now`, as the storage handle builds it.
  static PreparedJob at(std::int64_t now, std::int64_t window_ms) {
    NewJob r = kestal::testing::request("q");
    r.debounce_key = "d";
    PreparedJob p = prepare_job(r);
    p.job.created_at = now;
    p.job.scheduled_at = sat_add(now, window_ms);
    return p;
  }
  Result<Job> enqueue(const PreparedJob& p, const DebounceOptions& o) {
    InsertOutcome out;
    return sc().write_transaction(db::TxMode::Immediate,
                                  [&](SqlConn tx) { return enqueue_debounced_in_tx(tx, p, o, out); });
  }
};

TEST_P(DebounceSlideTest, DueTimeSlidesUpToTheMaximumWait) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  struct Step {
    std::int64_t at, due;
  };
  const std::vector<Step> steps = {{0, 1000},    {800, 1800},  {1600, 2600}, {2400, 3400},
                                   {3200, 4200}, {4000, 5000}, {4800, 5000}};
  std::string id;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    auto got = enqueue(at(s.at, opts.window_ms), opts);
    ASSERT_TRUE(got) << got.error().message();
    if (id.empty()) id = got->id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->created_at, 0);
    EXPECT_EQ(got->scheduled_at, s.due);
  }
}

TEST_P(DebounceSlideTest, SaturatesAtTheEndOfTime) {
  const DebounceOptions opts{std::nullopt, INT64_MAX, INT64_MAX, false};
  auto first = enqueue(at(INT64_MAX - 5, opts.window_ms), opts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->scheduled_at, INT64_MAX);
  auto again = enqueue(at(INT64_MAX - 1, opts.window_ms), opts);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->scheduled_at, INT64_MAX);
}

KESTAL_BOTH_DIALECTS(DebounceSlideTest);

class BatchReferenceTest : public kestal::testing::ConnDialectTest {
 protected:
  Result<void> enqueue(std::span<const PreparedJob> jobs) {
    InsertOutcome out;
    return sc().write_transaction(db::TxMode::Immediate,
                                  [&](SqlConn tx) { return enqueue_batch_in_tx(tx, jobs, out); });
  }
  Result<void> enqueue_unique(std::span<const PreparedJob> jobs) {
    InsertOutcome out;
    return sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
      KESTAL_TRY(enqueue_unique_batch_in_tx(tx, jobs, out));
      return {};
    });
  }
  std::int64_t jobs_rows() { return kestal::testing::count_rows(sc(), "jobs"); }
};

TEST_P(BatchReferenceTest, ReferencesInsideTheBatch) {
  struct Case {
    const char* name;
    std::optional<std::string> ns0, ns1;
    bool forward;  // job 0 waits for job 1; otherwise job 1 for job 0
    bool plain_accepts, unique_accepts;
  };
  const std::vector<Case> cases = {
      {"backward", std::nullopt, std::nullopt, false, true, true},
      {"forward", std::nullopt, std::nullopt, true, true, false},
      {"backward, same namespace", "n", "n", false, true, true},
      {"backward, other namespace", "n", "m", false, false, false},
      {"forward, other namespace", std::nullopt, "m", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PreparedJob> jobs = {prepare_job(kestal::testing::request("q", c.ns0)),
                                     prepare_job(kestal::testing::request("q", c.ns1))};
    if (c.forward)
      jobs[0].depends_on = {jobs[1].job.id};
    else
      jobs[1].depends_on = {jobs[0].job.id};
    const std::int64_t before = jobs_rows();
    auto plain = enqueue(jobs);
    EXPECT_EQ(plain.has_value(), c.plain_accepts) << (plain ? "" : plain.error().message());
    EXPECT_EQ(jobs_rows(), before + (c.plain_accepts ? 2 : 0));
    // The unique batch sees only what earlier requests wrote: fresh ids.
    for (auto& j : jobs) j.job.id = new_uuid();
    if (c.forward)
      jobs[0].depends_on = {jobs[1].job.id};
    else
      jobs[1].depends_on = {jobs[0].job.id};
    const std::int64_t before_unique = jobs_rows();
    auto unique = enqueue_unique(jobs);
    EXPECT_EQ(unique.has_value(), c.unique_accepts) << (unique ? "" : unique.error().message());
    EXPECT_EQ(jobs_rows(), before_unique + (c.unique_accepts ? 2 : 0));
  }
}

KESTAL_BOTH_DIALECTS(BatchReferenceTest);

}  // namespace
}  // namespace kestal::storage::sql_common
