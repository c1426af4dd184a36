// The batched purge loop (with stand-in batches) and the purge batches on
// SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <mutex>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/model/history_documents.hpp"
#include "kestal/common/log.hpp"
#include "kestal/model/metric_documents.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/statements/metrics.hpp"
#include "kestal/statements/replay.hpp"
#include "kestal/statements/task_logs.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"
#include "kestal/storage/sql_common/purge.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::count_rows;
using testing::make_job;
using testing::put_archived;
using testing::put_live;

// Collects the purge warnings while alive.
class CapturedWarnings {
 public:
  // Installs a sink that keeps only records of the purge target. The lambda holds this, so the
  // object must stay in place while the sink is set.
  CapturedWarnings() {
    set_log_sink(
        [this](const LogRecord& r) {
          if (r.target != kPurgeLogTarget) return;
          std::lock_guard lk(mu_);
          lines_.emplace_back(r.message);
        },
        LogLevel::Warn);
  }
  // Removes the sink before mu_ and lines_ are destroyed, because the lambda uses both. It sets an
  // empty sink and does not restore an earlier one.
  ~CapturedWarnings() { set_log_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // Guards lines_, which the sink appends to and lines() copies out.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A table of `rows` rows removed 500 at a time; batch `fail_at` (1-based) fails.
struct FakeTable {
  std::uint64_t rows = 0;
  int calls = 0;
  // Zero means no failure, because calls is already at least 1 when the two are compared.
  int fail_at = 0;
  std::vector<std::int64_t> cutoffs;
  // The returned function works on this object through its pointer, so the table must outlive it;
  // tests then read calls, rows and cutoffs directly.
  PurgeBatch batch() {
    return [this](std::int64_t cutoff) -> Result<std::uint64_t> {
      ++calls;
      cutoffs.push_back(cutoff);
      // A failing call is still counted and its cutoff recorded, but rows stays as it was.
      if (calls == fail_at) return std::unexpected(CoreError::storage("disk on fire"));
      const std::uint64_t n = std::min<std::uint64_t>(rows, 500);
      rows -= n;
      return n;
    };
  }
};

// Must match the logged text word for word, as the tests compare whole strings. At the cap, total
// is 200 * 500 = 100000.
std::string cap_warning(std::uint64_t total) {
  return "purge sweep stopped at the 200-batch cap after " + std::to_string(total) +
         " rows; the backlog resumes next tick";
}

TEST(PurgeLoop, StopsAfterTheFirstBatchThatIsNotFull) {
  struct Case {
    std::uint64_t rows;
    int batches;
    std::uint64_t total;
    // Rows still in the table when the loop ends.
    std::uint64_t left;
    bool warns;
  };
  // A full batch never ends the loop by itself, so 500 rows need a second, empty batch. With 99999
  // rows the 200th batch removes 499 and ends the loop normally. With 100000 the 200th batch is
  // full, so the cap warning appears even though nothing is left.
  const std::vector<Case> cases = {
      {0, 1, 0, 0, false},           {499, 1, 499, 0, false},         {500, 2, 500, 0, false},
      {1200, 3, 1200, 0, false},     {99999, 200, 99999, 0, false},   {100000, 200, 100000, 0, true},
      {100001, 200, 100000, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    CapturedWarnings warnings;
    FakeTable t{c.rows};
    auto n = purge_in_batches(t.batch(), 1234);
    ASSERT_OK(n);
    EXPECT_EQ(*n, c.total);
    EXPECT_EQ(t.calls, c.batches);
    EXPECT_EQ(t.rows, c.left);
    // The loop must hand the same cutoff to each batch, so the set of matching rows does not shift
    // during a sweep.
    for (auto cutoff : t.cutoffs) EXPECT_EQ(cutoff, 1234);
    if (c.warns)
      EXPECT_EQ(warnings.lines(), std::vector<std::string>{cap_warning(c.total)});
    else
      EXPECT_TRUE(warnings.lines().empty());
  }
}

TEST(PurgeLoop, AFailedBatchEndsTheLoopWithItsError) {
  // The values are rows, calls and fail_at: two batches take 1000 of the 5000 rows and the third
  // fails.
  FakeTable t{5000, 0, 3};
  auto n = purge_in_batches(t.batch(), 1);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(t.calls, 3);
  EXPECT_EQ(t.rows, 4000u) << "the two committed batches stay removed";
}

TEST(PurgeLoop, TwoPhaseForm) {
  {  // without a cutoff only the own-TTL phase runs, with `now`
    FakeTable first{700}, second{300};
    // The first batch function must not be called at all here. The second removes its 300 rows in
    // one batch that is not full.
    auto n = purge_with_ttl_in_batches(first.batch(), second.batch(), std::nullopt, 99);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 300u);
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.cutoffs, std::vector<std::int64_t>{99});
  }
  {  // phase 1 hits its cap: its warning, then phase 2 from zero, and the sum
    CapturedWarnings warnings;
    FakeTable first{100500}, second{600};
    // Phase 1 stops after 200 batches with 100000 removed and 500 left. Phase 2 has its own batch
    // count and takes 500 and then 100, which gives 100600. The warning names only the total of
    // phase 1.
    auto n = purge_with_ttl_in_batches(first.batch(), second.batch(), 10, 99);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100600u);
    EXPECT_EQ(first.calls, 200);
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(warnings.lines(), std::vector<std::string>{cap_warning(100000)});
  }
  {  // a failed phase 1 skips phase 2
    FakeTable first{800, 0, 2}, second{10};
    // The first batch removes 500 rows and the second fails, so the caller gets the error and no
    // partial sum.
    auto n = purge_with_ttl_in_batches(first.batch(), second.batch(), 10, 99);
    EXPECT_FALSE(n.has_value());
    EXPECT_EQ(second.calls, 0);
  }
}

TEST(PurgeLoop, ChunksKeepOrderAndSize) {
  std::vector<std::string> ids;
  // 901 is two chunks of 450 plus one id, so the last chunk holds only "900" and the second starts
  // at "450".
  for (int i = 0; i < 901; ++i) ids.push_back(std::to_string(i));
  auto chunks = chunk_ids(ids, kIdChunk);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 450u);
  EXPECT_EQ(chunks[1].size(), 450u);
  EXPECT_EQ(chunks[2], std::vector<std::string>{"900"});
  EXPECT_EQ(chunks[1].front(), "450");
  // No ids give no chunks, not one empty chunk.
  EXPECT_TRUE(chunk_ids({}, kIdChunk).empty());
}

// ---- batches against a database ------------------------------------------------

class PurgeBatchTest : public kestal::testing::ConnDialectTest {
 protected:
  // Builds a dead letter with fresh ids, so only failed_at and the TTL decide which purge kinds
  // select it.
  DeadJobEntry dead(std::int64_t failed_at, std::optional<std::int64_t> ttl) {
    DeadJobEntry e;
    e.id = new_uuid();
    e.original_job_id = new_uuid();
    e.queue = "q";
    e.task_name = "t";
    e.error = "boom";
    e.failed_at = failed_at;
    e.result_ttl_ms = ttl;
    return e;
  }
  // A failed ASSERT_OK returns from this helper only, so tests check HasFatalFailure() after their
  // inserts.
  void put_dead(const DeadJobEntry& e) {
    auto n = sc().execute(statements::insert_dead_letter(sc().dialect(), statements::DeadLetterRow{e, {}, {}}));
    ASSERT_OK(n);
  }
  // Stores the job and returns it so that tests can use its id. A failed insert is recorded but
  // does not stop the test.
  Job archived(JobStatus s, std::optional<std::int64_t> completed_at, std::optional<std::int64_t> ttl) {
    Job j = make_job(s);
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    EXPECT_TRUE(put_archived(sc(), j));
    return j;
  }
  // Runs a single batch. On an error it returns 9999, a count no test here expects, so the
  // caller's comparison fails too.
  std::uint64_t batch(PurgeKind kind, std::int64_t cutoff) {
    auto n = purge_batch(sc(), kind, cutoff);
    EXPECT_OK(n);
    return n.value_or(9999);
  }
  // Repeats batches of one kind until purge_in_batches stops, and returns the total removed.
  std::uint64_t loop(PurgeKind kind, std::int64_t cutoff) {
    auto n = purge_in_batches([&](std::int64_t c) { return purge_batch(sc(), kind, c); }, cutoff);
    EXPECT_OK(n);
    return n.value_or(9999);
  }
};

TEST_P(PurgeBatchTest, DeadLetterKindsAreStrictAndKeepTheirTtlApart) {
  const auto now = std::int64_t{100000};
  put_dead(dead(999, std::nullopt));          // by age and no-TTL at cutoff 1000
  put_dead(dead(1000, std::nullopt));         // at the cutoff: stays
  put_dead(dead(10, 50000));                  // own TTL, ends at 50010 < now
  put_dead(dead(50000, 50000));               // ends exactly at now: stays
  put_dead(dead(0, std::numeric_limits<std::int64_t>::max()));  // never ends, no overflow
  put_dead(dead(0, std::numeric_limits<std::int64_t>::min()));  // already over, no overflow
  if (HasFatalFailure()) return;
  // Takes only the row at 999: 1000 is not below the cutoff, and the older rows at 0 and 10 carry
  // a TTL.
  EXPECT_EQ(batch(PurgeKind::DeadNoTtl, 1000), 1u);
  EXPECT_EQ(batch(PurgeKind::DeadNoTtl, 1000), 0u) << "TTL rows are never taken by age";
  // Takes the row whose TTL ends at 50010 and the one with the smallest possible TTL. The row
  // ending at 100000 is not below now.
  EXPECT_EQ(batch(PurgeKind::DeadTtl, now), 2u);
  EXPECT_EQ(count_rows(sc(), "dead_letter"), 3);
  // The rows left have failed_at 1000, 50000 and 0. The first and last are below 1001 and go,
  // although the one at 0 has a TTL that never ends.
  EXPECT_EQ(batch(PurgeKind::DeadByAge, 1001), 2u) << "the explicit purge ignores own TTLs";
}

TEST_P(PurgeBatchTest, ArchivedKindsSelectByStatusAndTtl) {
  archived(JobStatus::Complete, 500, std::nullopt);
  archived(JobStatus::Failed, 500, std::nullopt);
  archived(JobStatus::Complete, 1000, std::nullopt);             // at the cutoff
  archived(JobStatus::Cancelled, std::nullopt, std::nullopt);    // never finished: never selected
  archived(JobStatus::Dead, std::nullopt, 1);                    // TTL but no completed_at
  archived(JobStatus::Dead, 10, 20);                             // TTL over at 30
  EXPECT_EQ(batch(PurgeKind::CompletedByAge, 1000), 1u) << "only Complete";
  // The Failed job at 500 is the only match left, since the Complete one at 500 has just been
  // removed and the other without a TTL sits at the cutoff.
  EXPECT_EQ(batch(PurgeKind::ArchivedNoTtl, 1000), 1u) << "any status";
  // The TTL counts from completed_at: 10 + 20 = 30, which is over only once the given time is past
  // 30.
  EXPECT_EQ(batch(PurgeKind::ArchivedTtl, 30), 0u) << "strict";
  EXPECT_EQ(batch(PurgeKind::ArchivedTtl, 31), 1u);
  // Left are the Complete job at the cutoff and the two jobs without completed_at, which no kind
  // used here selects.
  EXPECT_EQ(count_rows(sc(), "archived_jobs"), 3);
}

TEST_P(PurgeBatchTest, JobErrorBatchesRemoveFiveHundredAtATime) {
  // All rows go into one transaction, and the first failed insert returns its error, so the test
  // does not go on with a partly filled table.
  auto tx = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn c) -> Result<void> {
    for (int i = 0; i < 1200; ++i) {
      auto n = c.execute(statements::insert_job_error(c.dialect(), JobError{new_uuid(), "j", i, "e", 5}));
      if (!n) return std::unexpected(n.error());
    }
    // This row lies exactly at the cutoff of 6 used below and must be the one that survives.
    auto n = c.execute(statements::insert_job_error(c.dialect(), JobError{new_uuid(), "j", 0, "e", 6}));
    if (!n) return std::unexpected(n.error());
    return {};
  });
  ASSERT_OK(tx);
  std::vector<std::uint64_t> batches;
  auto n = purge_in_batches(
      [&](std::int64_t c) {
        auto r = purge_batch(sc(), PurgeKind::JobErrorsByAge, c);
        // Keeps the size of each batch, because the total alone would not show how the rows were
        // split.
        if (r) batches.push_back(*r);
        return r;
      },
      6);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1200u);
  // The third batch is below 500, so the loop ends without an extra empty one.
  EXPECT_EQ(batches, (std::vector<std::uint64_t>{500, 500, 200}));
  EXPECT_EQ(count_rows(sc(), "job_errors"), 1);
}

TEST_P(PurgeBatchTest, ExplicitPurgeTakesRelatedRowsAndRetentionOnlyEdgesAndReplays) {
  for (bool explicit_purge : {true, false}) {
    SCOPED_TRACE(explicit_purge ? "purge_completed" : "retention");
    // The kept job of the previous round is still archived. The other tables need no clearing,
    // because their counts are filtered by the ids of the current round.
    ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM archived_jobs", {}, false}));
    Job gone = archived(JobStatus::Complete, 5, std::nullopt);
    Job kept = archived(JobStatus::Complete, 5000, std::nullopt);
    auto d = sc().dialect();
    Job waiting = make_job();
    ASSERT_OK(put_live(sc(), waiting));
    // The purged job is placed on both sides of an edge: waiting depends on gone, and gone depends
    // on kept. Both edges must disappear, even though waiting is live and kept stays archived.
    ASSERT_OK(insert_dependencies(sc(), waiting.id, std::vector<std::string>{gone.id}));
    ASSERT_OK(insert_dependencies(sc(), gone.id, std::vector<std::string>{kept.id}));
    // Both jobs get the same related rows, so kept shows that the cleanup goes by job id and not
    // by the age of 5 that the rows share.
    for (const Job* j : {&gone, &kept}) {
      ASSERT_OK(sc().execute(statements::insert_job_error(d, JobError{new_uuid(), j->id, 1, "e", 5})));
      ASSERT_OK(sc().execute(statements::insert_task_log(d, LogEntry{new_uuid(), j->id, "t", "info", "m", {}, 5, {}})));
      ASSERT_OK(sc().execute(statements::insert_task_metric(d, MetricEntry{new_uuid(), "t", j->id, 1, 1, true, 5, {}})));
      ASSERT_OK(sc().execute(statements::insert_replay_history(d, ReplayHistoryEntry{new_uuid(), j->id, "new", 5})));
    }
    // A replay whose new job is the purged one stays.
    ASSERT_OK(sc().execute(statements::insert_replay_history(d, ReplayHistoryEntry{new_uuid(), "src", gone.id, 5})));

    const auto kind = explicit_purge ? PurgeKind::CompletedByAge : PurgeKind::ArchivedNoTtl;
    // With cutoff 1000, gone at 5 is selected and kept at 5000 is not. Both kinds match it because
    // it is Complete and has no TTL.
    EXPECT_EQ(batch(kind, 1000), 1u);
    const std::string g = "'" + gone.id + "'";
    EXPECT_EQ(count_rows(sc(), "job_dependencies", "job_id = " + g + " OR depends_on_job_id = " + g), 0);
    EXPECT_EQ(count_rows(sc(), "replay_history", "original_job_id = " + g), 0);
    EXPECT_EQ(count_rows(sc(), "replay_history", "replay_job_id = " + g), 1);
    // Expected number of errors, logs and metrics left for the purged job: the explicit purge
    // deletes them, while retention leaves them to their own windows.
    const std::int64_t own = explicit_purge ? 0 : 1;
    EXPECT_EQ(count_rows(sc(), "job_errors", "job_id = " + g), own);
    EXPECT_EQ(count_rows(sc(), "task_logs", "job_id = " + g), own);
    EXPECT_EQ(count_rows(sc(), "task_metrics", "job_id = " + g), own);
    const std::string k = "'" + kept.id + "'";
    for (const char* table : {"job_errors", "task_logs", "task_metrics"})
      EXPECT_EQ(count_rows(sc(), table, "job_id = " + k), 1) << table;
    EXPECT_EQ(count_rows(sc(), "replay_history", "original_job_id = " + k), 1);
    EXPECT_EQ(count_rows(sc(), "archived_jobs", "id = " + k), 1);
  }
}

TEST_P(PurgeBatchTest, LargeBacklogAndAFailureInAMiddleBatch) {
  // Adds n rows with failed_at 10, just below the cutoff of 11 used in this test. The assertion
  // inside leaves only the lambda, hence the HasFatalFailure() checks after each call.
  auto fill = [&](int n) {
    auto tx = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn c) -> Result<void> {
      for (int i = 0; i < n; ++i) {
        auto e = dead(10, std::nullopt);
        auto r = c.execute(statements::insert_dead_letter(c.dialect(), statements::DeadLetterRow{e, {}, {}}));
        if (!r) return std::unexpected(r.error());
      }
      return {};
    });
    ASSERT_OK(tx);
  };
  // Both sizes are multiples of 500, so the last batch with rows is full and the loop needs one
  // more, empty batch to finish.
  fill(is_postgres() ? 1500 : 5000);
  if (HasFatalFailure()) return;
  const std::uint64_t total = is_postgres() ? 1500 : 5000;
  EXPECT_EQ(loop(PurgeKind::DeadByAge, 11), total);
  EXPECT_EQ(count_rows(sc(), "dead_letter"), 0);

  // Enough rows for three full batches, so the failing third one has 500 rows to delete and give
  // back: 1600 - 500 - 500 = 600.
  fill(1600);
  if (HasFatalFailure()) return;
  int calls = 0;
  auto n = purge_in_batches(
      [&](std::int64_t c) -> Result<std::uint64_t> {
        if (++calls == 3) {
          // The batch fails after its delete: the transaction rolls back.
          return sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<std::uint64_t> {
            // Deletes within the transaction opened here, so the error returned afterwards undoes
            // the delete. The first two calls went through purge_batch and stay committed.
            auto r = purge_batch_in_tx(tx, PurgeKind::DeadByAge, c);
            if (!r) return r;
            return std::unexpected(CoreError::storage("failed after the delete"));
          });
        }
        return purge_batch(sc(), PurgeKind::DeadByAge, c);
      },
      11);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "failed after the delete");
  EXPECT_EQ(count_rows(sc(), "dead_letter"), 600) << "two batches committed, the third rolled back";
}

TEST_P(PurgeBatchTest, DryRunCountsWhatRetentionWouldRemove) {
  put_dead(dead(10, std::nullopt));
  put_dead(dead(10, 5));      // own TTL over at 15
  put_dead(dead(10, 1000));   // own TTL over at 1010
  archived(JobStatus::Failed, 10, std::nullopt);
  archived(JobStatus::Complete, 10, 5);
  archived(JobStatus::Complete, 500, std::nullopt);
  const auto d = sc().dialect();
  ASSERT_OK(sc().execute(statements::insert_job_error(d, JobError{new_uuid(), "j", 1, "e", 10})));
  ASSERT_OK(sc().execute(statements::insert_task_log(d, LogEntry{new_uuid(), "j", "t", "info", "m", {}, 10, {}})));
  ASSERT_OK(sc().execute(statements::insert_task_metric(d, MetricEntry{new_uuid(), "t", "j", 1, 1, true, 10, {}})));
  if (HasFatalFailure()) return;

  // In both cutoffs and want, the first value is for archived jobs and the second for dead
  // letters; the last three cover job errors, task logs and metrics.
  struct Case {
    std::string name;
    RetentionCutoffs cutoffs;
    RetentionCounts want;
  };
  // The last case separates the first two columns: cutoff 1000 also takes the archived job at 500,
  // giving 3, while the dead letter whose TTL ends at 1010 is still kept, giving 2. Cutoffs of 10
  // add nothing to the own TTLs because the comparison is strict, and 11 is just enough for the
  // rows at 10.
  const std::vector<Case> cases = {
      {"no windows: own TTLs only", {}, {1, 1, 0, 0, 0}},
      {"every window", {100, 100, 100, 100, 100}, {2, 2, 1, 1, 1}},
      {"cutoffs at the rows", {10, 10, 10, 10, 10}, {1, 1, 0, 0, 0}},
      {"late cutoffs", {1000, 1000, 11, 11, 11}, {3, 2, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time of 100 decides the own TTLs in each case, whatever the cutoffs: those ending at 15
    // are over, and the one ending at 1010 is not.
    auto got = dry_run_retention(sc(), c.cutoffs, 100);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(count_rows(sc(), "dead_letter"), 3) << "a dry run removes nothing";
}

KESTAL_BOTH_DIALECTS(PurgeBatchTest);

}  // namespace
}  // namespace kestal::storage::sql_common
