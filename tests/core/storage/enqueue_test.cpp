// The enqueue transaction bodies over one connection, where a case needs a
// fixed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "job_store_fixtures.hpp"
#include "storage_fixtures.hpp"
#include "kestal/common/saturating.hpp"
#include "kestal/sql/quote.hpp"
#include "kestal/statements/jobs_listings.hpp"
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
      // The form a batch run again takes; the first run's is the storage
      // handle's, which the job store suites test.
      KESTAL_TRY(enqueue_unique_batch_in_tx(tx, jobs, out, TakenKeys::Skip));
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

TEST_P(BatchReferenceTest, UniqueBatchReferencesOnlyTheJobsItStores) {
  // The second request's key is the first one's, so it answers the first
  // job and its own id is never stored: a job that depends on that id is
  // refused, one that depends on the first job is not.
  struct Case {
    const char* name;
    std::size_t depends_on;  // the request whose id the third request names
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"the job stored", 0, true}, {"a request answered by it", 1, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<PreparedJob> jobs;
    for (int i = 0; i < 3; ++i) {
      NewJob r = kestal::testing::request("q");
      r.unique_key = i < 2 ? std::string("shared-") + c.name : std::string("own-") + c.name;
      jobs.push_back(prepare_job(r));
    }
    jobs[2].depends_on = {jobs[c.depends_on].job.id};
    const std::int64_t before = jobs_rows();
    auto got = enqueue_unique(jobs);
    EXPECT_EQ(got.has_value(), c.accepted) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error().kind(), CoreError::Kind::DependencyNotFound);
    }
    EXPECT_EQ(jobs_rows(), before + (c.accepted ? 2 : 0));
  }
}

KESTAL_BOTH_DIALECTS(BatchReferenceTest);

// The lookup of a unique key's holder searches the partial unique index on
// (no namespace, namespace, key), all three as conditions of the search, not
// every Pending job nor every job of the namespace: an enqueue with a unique
// key, and each job of a unique batch, would otherwise cost time in the number
// of jobs waiting.
class UniqueHolderLookupTest : public kestal::testing::ConnDialectTest {
 protected:
  std::string plan(sql::Statement st) { return kestal::testing::query_plan(sc(), std::move(st)); }
};

TEST_P(UniqueHolderLookupTest, SearchesTheUniqueIndexByEachOfItsColumns) {
  // The lookup of one key, and that of a batch's keys: PostgreSQL searches
  // the index once for the whole list, SQLite once for each key of it. Each
  // namespace holds keys enough that the search is worth it: in a table
  // nearly empty PostgreSQL rather tests the list on each entry of the
  // namespace, which costs as little there.
  for (const auto& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
    std::vector<PreparedJob> held;
    for (int i = 0; i < 10000; ++i) {
      NewJob r = kestal::testing::request("q", ns);
      r.unique_key = "held-" + std::to_string(i);
      held.push_back(prepare_job(r));
    }
    InsertOutcome out;
    auto stored = sc().write_transaction(db::TxMode::Immediate,
                                         [&](SqlConn tx) { return enqueue_batch_in_tx(tx, held, out); });
    ASSERT_TRUE(stored) << stored.error().message();
  }
  ASSERT_TRUE(sc().execute(sql::Statement{"ANALYZE jobs", {}, false}));
  const std::vector<std::string> keys = {"k1", "k2", "k3"};
  for (const bool list : {false, true}) {
    for (const auto& ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
      SCOPED_TRACE(std::string(list ? "keys, " : "one key, ") + ns.value_or("no namespace"));
      const std::string p = plan(list ? statements::find_active_by_unique_keys(sc().dialect(), keys, ns)
                                      : statements::find_active_by_unique_key(sc().dialect(), "k", ns));
      if (!sc().postgres()) {
        EXPECT_NE(p.find("USING INDEX idx_jobs_unique_key (<expr>=? AND <expr>=? AND unique_key=?)"),
                  std::string::npos)
            << p;
        continue;
      }
      EXPECT_NE(p.find("Index Scan using idx_jobs_unique_key"), std::string::npos) << p;
      const auto cond = p.find("Index Cond: (((namespace IS NULL) = $1) AND (COALESCE(namespace, ''::text) = $2) AND " +
                               std::string(list ? "(unique_key = ANY ($3)))" : "(unique_key = $3))"));
      EXPECT_NE(cond, std::string::npos) << p;
    }
  }
}

KESTAL_BOTH_DIALECTS(UniqueHolderLookupTest);

// Another writer stores a key of a unique batch after the batch has read the
// holders: the batch's row for it waits for that writer's transaction, then
// finds the key taken.
class UniqueBatchRaceTest : public kestal::testing::ConnDialectTest {};

TEST_P(UniqueBatchRaceTest, AKeyTakenWhileTheBatchStoresIt) {
  enum class Outcome { LostRace, AnswersWinner };
  struct Case {
    const char* name;
    TakenKeys taken;
    bool dependent;  // the batch's last job depends on the job it meant to store for the key
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      // The plain insert: the race is lost, for the caller to run the batch again.
      {"plain insert", TakenKeys::Fail, false, Outcome::LostRace},
      {"skipping, its requests answer the winner", TakenKeys::Skip, false, Outcome::AnswersWinner},
      // Its answers would change (the dependency names a job never stored):
      // the race is lost all the same.
      {"skipping, a job depends on the lost one", TakenKeys::Skip, true, Outcome::LostRace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("taken-") + c.name;
    NewJob keyed = kestal::testing::request("q");
    keyed.unique_key = key;
    const PreparedJob winner = prepare_job(keyed);
    NewJob other = kestal::testing::request("q");
    other.unique_key = std::string("free-") + c.name;
    std::vector<PreparedJob> batch = {prepare_job(keyed), prepare_job(other), prepare_job(keyed)};
    if (c.dependent) {
      batch[2] = prepare_job(kestal::testing::request("q"));
      batch[2].depends_on = {batch[0].job.id};
    }
    auto batcher = conn();
    ASSERT_OK(batcher);
    const auto pid = backend_pid(*batcher);
    const std::int64_t before = kestal::testing::count_rows(sc(), "jobs");
    std::atomic<bool> finished{false};
    InsertOutcome batch_out;
    std::optional<Result<std::vector<UniqueEnqueue>>> answered;
    std::thread run_batch;
    InsertOutcome winner_out;
    auto won = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) -> Result<void> {
      if (auto r = insert_job_row(tx, winner, winner_out); !r) return r;
      run_batch = std::thread([&] {
        answered.emplace(sql_conn(*batcher).write_transaction(db::TxMode::Immediate, [&](SqlConn btx) {
          return enqueue_unique_batch_in_tx(btx, batch, batch_out, c.taken);
        }));
        finished = true;
      });
      EXPECT_TRUE(blocked(pid, finished)) << "the batch must wait for the writer storing its key";
      return {};
    });
    if (run_batch.joinable()) run_batch.join();
    ASSERT_OK(won);
    ASSERT_TRUE(answered);
    if (c.outcome == Outcome::LostRace) {
      ASSERT_FALSE(answered->has_value());
      EXPECT_TRUE(batch_out.unique_violation) << answered->error().message();
      EXPECT_EQ(kestal::testing::count_rows(sc(), "jobs"), before + 1) << "nothing of the batch is stored";
      continue;
    }
    ASSERT_TRUE(answered->has_value()) << answered->error().message();
    const auto& got = **answered;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].job.id, winner.job.id);
    EXPECT_TRUE(got[0].existing);
    EXPECT_EQ(got[1].job.id, batch[1].job.id);
    EXPECT_FALSE(got[1].existing);
    EXPECT_EQ(got[2].job.id, winner.job.id);
    EXPECT_TRUE(got[2].existing);
    EXPECT_EQ(kestal::testing::count_rows(sc(), "jobs"), before + 2) << "the winner and the free key's job";
  }
}

KESTAL_POSTGRES_ONLY(UniqueBatchRaceTest);

}  // namespace
}  // namespace kestal::storage::sql_common
