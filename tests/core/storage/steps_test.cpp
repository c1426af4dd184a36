// Durable-step rows on both SQL backends: the commit rules of run and sleep
// steps, replay and removal.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/statements/steps.hpp"
#include "kestal/storage/sql_common/steps.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::AnyConn;

using kestal::testing::sql_conn;

using kestal::testing::kNow;
using Bytes = std::vector<std::uint8_t>;

// Commits run and sleep steps for the fixed job "job-1" and checks both the answer and the rows
// left behind. The helpers run() and sleep() wrap each commit in its own immediate write
// transaction, so a later call works on what earlier ones committed. Tests therefore read as
// sequences in which every position, key and byte total depends on the steps before. Where the
// commit rules would refuse the wanted state, rows are inserted directly through the statements
// layer.
class OpsSteps : public kestal::testing::DialectTest {
 protected:
  Result<bool> run(AnyConn& c, std::string key, std::uint32_t pos, std::optional<Bytes> result,
                   const StepLimits& limits = {}, std::optional<std::string> ns = std::nullopt) {
    StepWrite w{"job-1", std::move(key), std::move(result), pos, StepKind::Run};
    return sql_conn(c).write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
      return commit_run_step(tx, w, ns, limits, kNow);
    });
  }
  Result<SleepCommit> sleep(AnyConn& c, std::string key, std::uint32_t pos, std::int64_t deadline,
                            const StepLimits& limits = {}) {
    StepWrite w{"job-1", std::move(key), std::nullopt, pos, StepKind::Sleep};
    return sql_conn(c).write_transaction(db::TxMode::Immediate, [&](SqlConn tx) {
      return commit_sleep_step(tx, w, std::nullopt, limits, deadline, kNow);
    });
  }
  // Counts through load_steps with no namespace filter. A failed read is reported and counted as
  // 0.
  std::size_t stored(AnyConn& c) {
    auto steps = load_steps(sql_conn(c), "job-1", std::nullopt);
    EXPECT_OK(steps);
    return steps ? steps->size() : 0;
  }
};

// What a commit must answer: a new row, a repeat, or one of the refusals.
struct Outcome {
  enum { Stored, Repeat, Diverged, Limit } what;
  std::string a;  // expected text, or the limit's name
  std::string b;  // found text
  // For a limit refusal, value is what the commit would have reached and maximum is the limit, for
  // example 7 and 6 for total bytes.
  std::uint64_t value = 0, maximum = 0;
};

// A successful commit answers whether the step was already there: false for a new row, true for a
// repeat. The ASSERT macros return from this helper only, so a table loop in the caller goes on
// with its next case.
void expect_outcome(const Result<bool>& got, const Outcome& want) {
  if (want.what == Outcome::Stored || want.what == Outcome::Repeat) {
    ASSERT_OK(got);
    EXPECT_EQ(*got, want.what == Outcome::Repeat);
    return;
  }
  ASSERT_FALSE(got) << "committed, expected a refusal";
  if (want.what == Outcome::Diverged) {
    // The kind is asserted before divergence_info() is dereferenced, so an error of another kind
    // ends the check here with its message.
    ASSERT_EQ(got.error().kind(), CoreError::Kind::StepDivergence) << got.error().message();
    EXPECT_EQ(got.error().divergence_info()->expected, want.a);
    EXPECT_EQ(got.error().divergence_info()->found, want.b);
  } else {
    ASSERT_EQ(got.error().kind(), CoreError::Kind::StepLimitExceeded) << got.error().message();
    EXPECT_EQ(got.error().limit_info()->limit, want.a);
    EXPECT_EQ(got.error().limit_info()->value, want.value);
    EXPECT_EQ(got.error().limit_info()->maximum, want.maximum);
  }
}

TEST_P(OpsSteps, RunCommitRules) {
  auto c = conn();
  ASSERT_OK(c);
  // Limits small enough that one short sequence of steps reaches all three.
  StepLimits tight;
  tight.step_bytes = 4;
  tight.total_bytes = 6;
  tight.step_count = 4;
  struct Case {
    const char* what;
    std::string key;
    std::uint32_t pos;
    std::optional<Bytes> result;
    Outcome want;
    std::size_t rows_after;
  };
  // The cases run in order on one job. Stored bytes grow 2 (a), 2 (b has none), 6 (c), so one more
  // byte for "d" makes 7 > 6, while an empty "d" fits as the fourth step and "e" would be the
  // fifth. The 5-byte result is offered at position 7, which is also a gap, and the size refusal
  // must win. The reused key "a" is offered at position 2, the next free one, so only the key can
  // be at fault.
  const std::vector<Case> cases = {
      {"the first step must take position 0", "a", 1, Bytes{1}, {Outcome::Diverged, "position 0", "position 1"}, 0},
      {"a too large result is refused first", "a", 7, Bytes{1, 2, 3, 4, 5},
       {Outcome::Limit, "step bytes", "", 5, 4}, 0},
      {"first step", "a", 0, Bytes{1, 2}, {Outcome::Stored}, 1},
      {"identical repeat", "a", 0, Bytes{1, 2}, {Outcome::Repeat}, 1},
      {"same step, other result", "a", 0, Bytes{1, 3},
       {Outcome::Diverged, "the stored result of 'a'", "a different result for the same step"}, 1},
      {"another key at a stored position", "x", 0, Bytes{1, 2}, {Outcome::Diverged, "a run step 'a'", "a run step 'x'"},
       1},
      {"no result stored", "b", 1, std::nullopt, {Outcome::Stored}, 2},
      {"an empty result repeats an absent one", "b", 1, Bytes{}, {Outcome::Repeat}, 2},
      {"a key already used elsewhere", "a", 2, Bytes{},
       {Outcome::Diverged, "an unused step key", "'a', already committed at position 0"}, 2},
      {"a gap in the positions", "c", 3, Bytes{}, {Outcome::Diverged, "position 2", "position 3"}, 2},
      {"total bytes may reach the limit", "c", 2, Bytes{1, 2, 3, 4}, {Outcome::Stored}, 3},
      {"but not pass it", "d", 3, Bytes{1}, {Outcome::Limit, "total bytes", "", 7, 6}, 3},
      {"the fourth step fits the count", "d", 3, Bytes{}, {Outcome::Stored}, 4},
      {"the fifth does not", "e", 4, Bytes{}, {Outcome::Limit, "step count", "", 5, 4}, 4},
      {"a repeat needs no room", "d", 3, std::nullopt, {Outcome::Repeat}, 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    expect_outcome(run(*c, k.key, k.pos, k.result, tight), k.want);
    // Checked after refusals and repeats as well, since neither may add a row.
    EXPECT_EQ(stored(*c), k.rows_after);
  }
}

TEST_P(OpsSteps, SleepCommitRules) {
  auto c = conn();
  ASSERT_OK(c);
  // Takes position 0 with a run step, so that a sleep can later collide with it.
  ASSERT_TRUE(run(*c, "a", 0, Bytes{9}));
  auto first = sleep(*c, "s", 1, kNow + 5000);
  ASSERT_OK(first);
  EXPECT_FALSE(first->already_held);
  EXPECT_EQ(first->deadline, kNow + 5000);
  // Committed again with a later proposal: the stored deadline stays in force.
  auto again = sleep(*c, "s", 1, kNow + 9000);
  ASSERT_OK(again);
  EXPECT_TRUE(again->already_held);
  EXPECT_EQ(again->deadline, kNow + 5000);
  EXPECT_EQ(stored(*c), 2u);

  // Kind and key both differ from the stored step, and the refusal names both on each side.
  auto over_run = sleep(*c, "s2", 0, kNow);
  ASSERT_FALSE(over_run);
  EXPECT_EQ(over_run.error().divergence_info()->expected, "a run step 'a'");
  EXPECT_EQ(over_run.error().divergence_info()->found, "a sleep step 's2'");
  // A run commit where a sleep is stored.
  expect_outcome(run(*c, "s", 1, std::nullopt), {Outcome::Diverged, "a sleep step 's'", "a run step 's'"});
  StepLimits two;
  two.step_count = 2;
  // Two rows are stored, "a" and "s", so a third step breaks a count limit of 2. The refusal
  // leaves position 2 free for the row inserted below.
  auto full = sleep(*c, "s3", 2, kNow, two);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), CoreError::Kind::StepLimitExceeded);

  // A sleep row stored without a deadline cannot be replayed.
  auto row = statements::JobStepRow{"id-x", "job-1", std::nullopt, "s4", 2, "sleep", std::nullopt, 0, std::nullopt,
                                    kNow};
  // Inserted directly because the sleep() helper always supplies a deadline.
  ASSERT_TRUE(c->execute(statements::insert_job_step(c->dialect(), row).value()));
  // Key, kind and position all match the stored row, so the missing deadline is the only ground
  // for refusal; the newly proposed one does not fill the gap.
  auto broken = sleep(*c, "s4", 2, kNow);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().divergence_info()->expected, "a sleep step with a deadline");
  EXPECT_EQ(broken.error().divergence_info()->found, "'s4' with none");
}

// The columns a commit writes, read back raw: an empty result stays an empty
// value (not NULL), an absent one is NULL, a sleep carries its deadline and no
// bytes, and the namespace is the caller's.
TEST_P(OpsSteps, CommittedRowsAsStored) {
  auto c = conn();
  ASSERT_OK(c);
  ASSERT_TRUE(run(*c, "empty", 0, Bytes{}, {}, std::string("ns")));
  ASSERT_TRUE(run(*c, "absent", 1, std::nullopt));
  ASSERT_TRUE(run(*c, "bytes", 2, Bytes{7, 8, 9}, {}, std::string("ns")));
  ASSERT_TRUE(sleep(*c, "nap", 3, kNow + 60000));
  const sql::Table t{"job_steps"};
  // The column order here fixes the indexes 0 to 7 read in the loop, and sorting by seq lines the
  // rows up with the expected list. Change them together.
  auto rows = c->query(sql::Select("job_steps", t.cols({"step_key", "kind", "result", "result_len", "wake_at",
                                                        "namespace", "created_at", "id"}))
                           .where(sql::eq(t["job_id"], sql::text("job-1")))
                           .order_by({sql::asc(t["seq"])})
                           .render(c->dialect()));
  ASSERT_OK(rows);
  struct Want {
    const char* key;
    const char* kind;
    std::optional<Bytes> result;
    std::int64_t result_len;
    std::optional<std::int64_t> wake_at;
    std::optional<std::string> ns;
  };
  const Want want[] = {
      {"empty", "run", Bytes{}, 0, std::nullopt, std::string("ns")},
      {"absent", "run", std::nullopt, 0, std::nullopt, std::nullopt},
      {"bytes", "run", Bytes{7, 8, 9}, 3, std::nullopt, std::string("ns")},
      {"nap", "sleep", std::nullopt, 0, kNow + 60000, std::nullopt},
  };
  ASSERT_EQ(rows->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(want[i].key);
    const auto& r = (*rows)[i];
    EXPECT_EQ(r.text(0).value(), want[i].key);
    EXPECT_EQ(r.text(1).value(), want[i].kind);
    // The optional read tells an empty value from NULL. The stored length is 0 for both, so it
    // could not show the difference, even though a repeat commit treats the two as equal.
    EXPECT_EQ(r.opt_bytes(2).value(), want[i].result);
    EXPECT_EQ(r.i64(3).value(), want[i].result_len);
    EXPECT_EQ(r.opt_i64(4).value(), want[i].wake_at);
    EXPECT_EQ(r.opt_text(5).value(), want[i].ns);
    // The creation time is the time passed to the commit, not one taken from the database clock.
    EXPECT_EQ(r.i64(6).value(), kNow);
    EXPECT_EQ(r.text(7).value().size(), 36u);
  }
}

TEST_P(OpsSteps, LoadInPositionOrderByNamespaceAndDelete) {
  auto c = conn();
  ASSERT_OK(c);
  // Stored out of order, with and without a namespace.
  const statements::JobStepRow rows[] = {
      {"id-2", "job-1", std::string("ns"), "c", 2, "run", Bytes{3}, 1, std::nullopt, 3},
      {"id-0", "job-1", std::nullopt, "a", 0, "run", std::nullopt, 0, std::nullopt, 1},
      {"id-1", "job-1", std::string("ns"), "b", 1, "sleep", std::nullopt, 0, kNow, 2},
      {"id-9", "job-2", std::string("ns"), "a", 0, "run", Bytes{}, 0, std::nullopt, 4},
  };
  // Direct inserts bypass the position rule, which would refuse position 2 on an empty job. The
  // shuffled order shows that load_steps sorts by position itself.
  for (const auto& r : rows) ASSERT_TRUE(c->execute(statements::insert_job_step(c->dialect(), r).value()));
  auto all = load_steps(sql_conn(*c), "job-1", std::nullopt);
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 3u);
  // The numbers 1, 2 and 3 near the end of these entries are the creation times given to the rows
  // above, distinct so that a mix-up between rows would show.
  EXPECT_EQ((*all)[0], (StoredStep{0, "a", StepKind::Run, std::nullopt, std::nullopt, 1, "job-1"}));
  EXPECT_EQ((*all)[1], (StoredStep{1, "b", StepKind::Sleep, std::nullopt, kNow, 2, "job-1"}));
  EXPECT_EQ((*all)[2], (StoredStep{2, "c", StepKind::Run, Bytes{3}, std::nullopt, 3, "job-1"}));
  // With a namespace given, the row stored without one is left out, so the list starts at position
  // 1. Passing nullopt, as above, applies no filter and returns all three.
  auto in_ns = load_steps(sql_conn(*c), "job-1", std::string("ns"));
  ASSERT_TRUE(in_ns);
  ASSERT_EQ(in_ns->size(), 2u);
  EXPECT_EQ((*in_ns)[0].seq, 1);
  // The fallbacks 0 and 9 differ from the expected counts, so an error cannot pass as a result. A
  // second delete finds no rows and still succeeds.
  EXPECT_EQ(delete_job_steps(sql_conn(*c), "job-1").value_or(0), 3u);
  EXPECT_EQ(delete_job_steps(sql_conn(*c), "job-1").value_or(9), 0u);
  // The other job shares a key, a position and a namespace with deleted rows; its survival shows
  // that the delete goes by job id.
  EXPECT_EQ(load_steps(sql_conn(*c), "job-2", std::nullopt).value().size(), 1u);
}

// Parameterised tests run only once instantiated; this line runs the ones above on each dialect.
KESTAL_BOTH_DIALECTS(OpsSteps);

}  // namespace
}  // namespace kestal::storage::sql_common
