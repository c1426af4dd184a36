// Golden texts and binds of the claim, dependency, queue-state, job-error,
// replay, dead-letter and archive statements in both dialects. Texts are
// compared with the identifier quotes taken out (the quoting itself belongs to
// the builder's own tests); placeholders and everything else are exact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/dependencies.hpp"
#include "kestal/statements/job_errors.hpp"
#include "kestal/statements/queue_state.hpp"
#include "kestal/statements/replay.hpp"

namespace kestal::statements {
namespace {

using sql::Dialect;
using namespace kestal::sql;
// The two dialects the builders are called with. Most tests build a statement under both and
// compare its text and binds with literals written out here. No database is opened, so these tests
// fix the wording and the bind order and say nothing about what a server makes of them.
constexpr Dialect PG = Dialect::Postgres;
constexpr Dialect LITE = Dialect::Sqlite;

// Works on its own copy of the text and removes both quote characters wherever they stand, not
// just around identifiers. The expected texts must therefore hold neither character; the single
// quotes of the ESCAPE clauses are kept and compared.
std::string unquoted(std::string s) {
  std::erase(s, '"');
  std::erase(s, '`');
  return s;
}

// One expected statement in both dialects, filled in by position, so trailing members may be left
// off when SQLite differs by its placeholders alone. The builder is kept as a function of the
// dialect so that check() can call it twice with the same arguments.
struct Golden {
  std::string name;
  std::function<Result<Statement>(Dialect)> build;
  std::string pg;
  std::vector<Value> pg_binds;
  std::string lite;  // empty: the PostgreSQL text with ? for every $n
  // The two lists differ mostly for id lists: PostgreSQL takes one array bind for = ANY($1), while
  // SQLite takes one bind per element of IN (?, ?). An empty list here, with `lite` given, means
  // that no binds are expected.
  std::vector<Value> lite_binds;  // used when `lite` is given
};

// Derives the SQLite text from the PostgreSQL one: "LIMIT $9 OFFSET $10" becomes "LIMIT ? OFFSET
// ?". Since ? binds by position, this fits a statement whose numbers appear once each and in
// rising order; others need their SQLite text written out.
std::string to_question_marks(const std::string& pg) {
  std::string out;
  for (std::size_t i = 0; i < pg.size(); ++i) {
    // A dollar sign counts as a placeholder just when a digit follows, and the length is tested
    // before that digit is read. The cast matters because isdigit is undefined for a negative
    // char.
    if (pg[i] == '$' && i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) {
      // Emits one mark for the whole number. The loop below stops on the last digit and the for
      // loop's own increment steps past it, so $12 gives one ? and not a ? followed by 2.
      out.push_back('?');
      while (i + 1 < pg.size() && std::isdigit(static_cast<unsigned char>(pg[i + 1]))) ++i;
    } else {
      out.push_back(pg[i]);
    }
  }
  return out;
}

// Builds each case for PostgreSQL, then for SQLite, and compares text and binds. A wrong text or
// bind is recorded and the run goes on, but a build that fails ends the function there, because
// its result must not be dereferenced; the cases after it are then not run.
void check(const std::vector<Golden>& cases) {
  for (const auto& g : cases) {
    // Puts the case name into failure messages, which would otherwise point at the same few lines
    // for the whole table.
    SCOPED_TRACE(g.name);
    auto pg = g.build(PG);
    ASSERT_OK(pg);
    EXPECT_EQ(unquoted(pg->text), g.pg);
    EXPECT_EQ(pg->binds, g.pg_binds);
    auto lite = g.build(LITE);
    ASSERT_OK(lite);
    // An empty `lite` is the signal for the derived form, and the next comparison tests `lite`
    // again rather than `lite_binds`. So `lite_binds` given without a `lite` text would be ignored
    // and the PostgreSQL binds expected instead.
    EXPECT_EQ(unquoted(lite->text), g.lite.empty() ? to_question_marks(g.pg) : g.lite);
    EXPECT_EQ(lite->binds, g.lite.empty() ? g.pg_binds : g.lite_binds);
  }
}

// Wraps a builder that returns a bare Statement so that it fits the table beside those that return
// a Result. The callable is copied into the wrapper, but what it captured by reference must still
// outlive the case.
template <class F>
std::function<Result<Statement>(Dialect)> plain(F f) {
  return [f](Dialect d) -> Result<Statement> { return f(d); };
}

// Covers the claim statements that exist in both dialects. An absent epoch keeps its column on
// PostgreSQL and writes DEFAULT, while SQLite drops the column from the list, which is why the two
// texts differ there although the binds are the same three values.
TEST(ClaimStatements, Golden) {
  // The empty-list cases fix what an empty list means. PostgreSQL keeps its text and binds an
  // empty array; SQLite writes the false condition 1=0 with no bind. For the claimed ids that
  // selects nothing, while under NOT it turns true, so with no workers listed the claims of all
  // workers are returned.
  check({
      {"insert with epoch",
       [](Dialect d) { return insert_execution_claim(d, ClaimValues{"j", "w", 5, 9}); },
       "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, $4)",
       {text("j"), text("w"), int8(5), int8(9)}},
      {"insert without epoch",
       [](Dialect d) { return insert_execution_claim(d, ClaimValues{"j", "w", 5, std::nullopt}); },
       "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, DEFAULT)",
       {text("j"), text("w"), int8(5)},
       "INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES (?, ?, ?)",
       {text("j"), text("w"), int8(5)}},
      {"reclaim",
       [](Dialect d) { return reclaim_execution_claim(d, "new", 7, 8, "j", "old"); },
       "UPDATE execution_claims SET worker_id = $1, claimed_at = $2, epoch = $3 WHERE "
       "((execution_claims.job_id = $4) AND (execution_claims.worker_id = $5))",
       {text("new"), int8(7), int8(8), text("j"), text("old")}},
      {"delete one", plain([](Dialect d) { return delete_execution_claim(d, "j"); }),
       "DELETE FROM execution_claims WHERE (execution_claims.job_id = $1)", {text("j")}},
      {"stale claims of jobs not running", plain([](Dialect d) { return delete_stale_execution_claims(d, 100); }),
       "DELETE FROM execution_claims WHERE ((execution_claims.claimed_at < $1) AND  NOT "
       "(execution_claims.job_id IN (SELECT jobs.id FROM jobs WHERE (jobs.status = $2))))",
       {int8(100), int4(1)}},
      {"claimed ids", plain([](Dialect d) { return select_claimed_job_ids(d, {"a", "b"}); }),
       "SELECT execution_claims.job_id FROM execution_claims WHERE (execution_claims.job_id = ANY($1))",
       {text_list(std::vector<std::string>{"a", "b"})},
       "SELECT execution_claims.job_id FROM execution_claims WHERE (execution_claims.job_id IN (?, ?))",
       {text("a"), text("b")}},
      {"claimed ids, empty list", plain([](Dialect d) { return select_claimed_job_ids(d, {}); }),
       "SELECT execution_claims.job_id FROM execution_claims WHERE (execution_claims.job_id = ANY($1))",
       {text_list(std::vector<std::string>{})},
       "SELECT execution_claims.job_id FROM execution_claims WHERE (1=0)",
       {}},
      {"not held by", plain([](Dialect d) { return select_claims_not_held_by(d, {"w1"}); }),
       "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE  NOT "
       "(execution_claims.worker_id = ANY($1))",
       {text_list(std::vector<std::string>{"w1"})},
       "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE  NOT "
       "(execution_claims.worker_id IN (?))",
       {text("w1")}},
      {"not held by, empty list", plain([](Dialect d) { return select_claims_not_held_by(d, {}); }),
       "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE  NOT "
       "(execution_claims.worker_id = ANY($1))",
       {text_list(std::vector<std::string>{})},
       "SELECT execution_claims.job_id, execution_claims.worker_id FROM execution_claims WHERE  NOT (1=0)",
       {}},
      {"read claim", plain([](Dialect d) { return select_execution_claim(d, "j"); }),
       "SELECT execution_claims.worker_id, execution_claims.epoch FROM execution_claims WHERE "
       "(execution_claims.job_id = $1) LIMIT $2",
       {text("j"), int8(1)}},
  });
}

// These builders take no dialect and are checked for PostgreSQL alone, so they stand outside the
// tables. On a job that already has a claim, ON CONFLICT DO NOTHING leaves the existing row as it
// is instead of failing the insert.
TEST(ClaimStatements, PostgresOnlyForms) {
  auto one = insert_execution_claim_if_absent(ClaimValues{"j", "w", 5, 9});
  ASSERT_TRUE(one);
  EXPECT_EQ(unquoted(one->text),
            "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) VALUES ($1, $2, $3, $4) "
            "ON CONFLICT (job_id) DO NOTHING");
  EXPECT_TRUE(one->cacheable);
  auto no_epoch = insert_execution_claim_if_absent(ClaimValues{"j", "w", 5, std::nullopt});
  ASSERT_TRUE(no_epoch);
  // The text depends on whether an epoch is given, and the form without one is not marked for
  // keeping, unlike the form above with its four binds.
  EXPECT_FALSE(no_epoch->cacheable);
  // One text for any number of rows, each row's id and epoch at the same place of their arrays.
  const std::string batch_text =
      "INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) SELECT u.job_id, $2, $3, u.epoch FROM "
      "unnest($1::text[], $4::int8[]) AS u(job_id, epoch) ON CONFLICT (job_id) DO NOTHING RETURNING job_id, epoch";
  // No rows, one row and three rows must give the same text. The row count shows up just in the
  // length of the two arrays, so even an empty batch is a complete statement that inserts nothing.
  const std::vector<std::vector<std::string>> id_lists = {{}, {"a"}, {"a", "b", "c"}};
  for (const auto& ids : id_lists) {
    SCOPED_TRACE(ids.size());
    std::vector<std::int64_t> epochs;
    // One epoch per id, as unnest pairs the two arrays by position and would fill a shorter one
    // with NULL. The values differ, 10, 11 and 12 for a, b and c, so an array built in the wrong
    // order shows in the binds.
    for (std::size_t i = 0; i < ids.size(); ++i) epochs.push_back(static_cast<std::int64_t>(10 + i));
    const auto batch = insert_execution_claims_returning(ids, "w", 5, epochs);
    // Compared without unquoted(), so this statement must be written with bare identifiers; adding
    // quotes to it breaks the test.
    EXPECT_EQ(batch.text, batch_text);
    // Binds follow the placeholder numbers, not their place in the text: $4, the epochs, is read
    // in the FROM clause beside $1, yet comes last in the list.
    EXPECT_EQ(batch.binds, (std::vector<Value>{text_list(ids), text("w"), int8(5), int8_list(epochs)}));
    EXPECT_TRUE(batch.cacheable);
  }
}

// Fixes the dependency, queue-state, job-error and replay statements. In the pause case PostgreSQL
// needs five binds, since its DO UPDATE part repeats the flag and the time as $4 and $5, while
// SQLite's REPLACE writes the whole row from three.
TEST(DependencyQueueErrorReplayStatements, Golden) {
  JobError err{"e1", "j", 2, "boom", 50};
  ReplayHistoryEntry bare{"r1", "o", "n", 60};
  // A copy of the bare entry with one value more, so the pair shows what a single optional value
  // changes. It stands after two absent results, yet gets $5: numbers go to the values present,
  // and a DEFAULT uses none up.
  ReplayHistoryEntry with_error = bare;
  with_error.original_error = "bad";
  // The cases capture err, bare and with_error by reference, which holds because check() calls
  // them before this test returns. Deleting edges joins its two lists with OR, so an edge goes
  // when either end is listed; with both empty, SQLite's (1=0) OR (1=0) matches nothing and the
  // delete leaves the table alone.
  check({
      {"insert edge", [](Dialect d) { return insert_job_dependency(d, "id", "j", "dep"); },
       "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ($1, $2, $3)",
       {text("id"), text("j"), text("dep")}},
      {"dependencies of", plain([](Dialect d) { return select_dependencies_of(d, "j"); }),
       "SELECT job_dependencies.depends_on_job_id FROM job_dependencies WHERE (job_dependencies.job_id = $1)",
       {text("j")}},
      {"dependents of", plain([](Dialect d) { return select_dependents_of(d, "j"); }),
       "SELECT job_dependencies.job_id FROM job_dependencies WHERE (job_dependencies.depends_on_job_id = $1)",
       {text("j")}},
      {"edges into a level", plain([](Dialect d) { return select_edges_to(d, {"a", "b"}); }),
       "SELECT job_dependencies.depends_on_job_id, job_dependencies.job_id FROM job_dependencies WHERE "
       "(job_dependencies.depends_on_job_id = ANY($1))",
       {text_list(std::vector<std::string>{"a", "b"})},
       "SELECT job_dependencies.depends_on_job_id, job_dependencies.job_id FROM job_dependencies WHERE "
       "(job_dependencies.depends_on_job_id IN (?, ?))",
       {text("a"), text("b")}},
      {"delete edges", plain([](Dialect d) { return delete_dependencies_of_jobs(d, {"a", "b"}, {"a"}); }),
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id = ANY($1)) OR "
       "(job_dependencies.depends_on_job_id = ANY($2)))",
       {text_list(std::vector<std::string>{"a", "b"}), text_list(std::vector<std::string>{"a"})},
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id IN (?, ?)) OR "
       "(job_dependencies.depends_on_job_id IN (?)))",
       {text("a"), text("b"), text("a")}},
      {"delete edges, empty lists", plain([](Dialect d) { return delete_dependencies_of_jobs(d, {}, {}); }),
       "DELETE FROM job_dependencies WHERE ((job_dependencies.job_id = ANY($1)) OR "
       "(job_dependencies.depends_on_job_id = ANY($2)))",
       {text_list(std::vector<std::string>{}), text_list(std::vector<std::string>{})},
       "DELETE FROM job_dependencies WHERE ((1=0) OR (1=0))",
       {}},
      {"pause", [](Dialect d) { return upsert_queue_state(d, "q", true, 77); },
       "INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ($1, $2, $3) ON CONFLICT (queue_name) "
       "DO UPDATE SET paused = $4, paused_at = $5",
       {text("q"), boolean(true), int8(77), boolean(true), int8(77)},
       "REPLACE INTO queue_state (queue_name, paused, paused_at) VALUES (?, ?, ?)",
       {text("q"), boolean(true), int8(77)}},
      {"resume", plain([](Dialect d) { return delete_queue_state(d, "q"); }),
       "DELETE FROM queue_state WHERE (queue_state.queue_name = $1)", {text("q")}},
      {"paused", plain([](Dialect d) { return select_paused_queue_names(d); }),
       "SELECT queue_state.queue_name FROM queue_state WHERE (queue_state.paused = $1)", {boolean(true)}},
      {"insert error", [&](Dialect d) { return insert_job_error(d, err); },
       "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ($1, $2, $3, $4, $5)",
       {text("e1"), text("j"), int4(2), text("boom"), int8(50)}},
      {"errors of job", plain([](Dialect d) { return select_job_errors_for_job(d, "j"); }),
       "SELECT job_errors.id, job_errors.job_id, job_errors.attempt, job_errors.error, job_errors.failed_at FROM "
       "job_errors WHERE (job_errors.job_id = $1) ORDER BY job_errors.attempt ASC",
       {text("j")}},
      {"error batch", plain([](Dialect d) { return select_job_error_ids_before(d, 9, 500); }),
       "SELECT job_errors.id FROM job_errors WHERE (job_errors.failed_at < $1) LIMIT $2", {int8(9), int8(500)}},
      {"error count", plain([](Dialect d) { return count_job_errors_before(d, 9); }),
       "SELECT COUNT(*) FROM job_errors WHERE (job_errors.failed_at < $1)", {int8(9)}},
      {"errors by ids, empty", plain([](Dialect d) { return delete_job_errors_by_ids(d, {}); }),
       "DELETE FROM job_errors WHERE (job_errors.id = ANY($1))", {text_list(std::vector<std::string>{})},
       "DELETE FROM job_errors WHERE (1=0)", {}},
      {"errors by ids", plain([](Dialect d) { return delete_job_errors_by_ids(d, {"e1", "e2"}); }),
       "DELETE FROM job_errors WHERE (job_errors.id = ANY($1))", {text_list(std::vector<std::string>{"e1", "e2"})},
       "DELETE FROM job_errors WHERE (job_errors.id IN (?, ?))", {text("e1"), text("e2")}},
      {"errors of jobs", plain([](Dialect d) { return delete_job_errors_for_jobs(d, {"j"}); }),
       "DELETE FROM job_errors WHERE (job_errors.job_id = ANY($1))", {text_list(std::vector<std::string>{"j"})},
       "DELETE FROM job_errors WHERE (job_errors.job_id IN (?))", {text("j")}},
      {"errors of no jobs", plain([](Dialect d) { return delete_job_errors_for_jobs(d, {}); }),
       "DELETE FROM job_errors WHERE (job_errors.job_id = ANY($1))", {text_list(std::vector<std::string>{})},
       "DELETE FROM job_errors WHERE (1=0)", {}},
      {"replays of sources", plain([](Dialect d) { return delete_replay_history_for_jobs(d, {"a", "b"}); }),
       "DELETE FROM replay_history WHERE (replay_history.original_job_id = ANY($1))",
       {text_list(std::vector<std::string>{"a", "b"})},
       "DELETE FROM replay_history WHERE (replay_history.original_job_id IN (?, ?))", {text("a"), text("b")}},
      {"replays of no sources", plain([](Dialect d) { return delete_replay_history_for_jobs(d, {}); }),
       "DELETE FROM replay_history WHERE (replay_history.original_job_id = ANY($1))",
       {text_list(std::vector<std::string>{})}, "DELETE FROM replay_history WHERE (1=0)", {}},
      {"live complete among ids", plain([](Dialect d) { return select_complete_live_ids(d, {"a"}); }),
       "SELECT jobs.id FROM jobs WHERE ((jobs.id = ANY($1)) AND (jobs.status = $2))",
       {text_list(std::vector<std::string>{"a"}), int4(2)},
       "SELECT jobs.id FROM jobs WHERE ((jobs.id IN (?)) AND (jobs.status = ?))", {text("a"), int4(2)}},
      {"replay bare", [&](Dialect d) { return insert_replay_history(d, bare); },
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
       "replay_result, original_error, replay_error) VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
       {text("r1"), text("o"), text("n"), int8(60)},
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at) VALUES (?, ?, ?, ?)",
       {text("r1"), text("o"), text("n"), int8(60)}},
      {"replay with error", [&](Dialect d) { return insert_replay_history(d, with_error); },
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_result, "
       "replay_result, original_error, replay_error) VALUES ($1, $2, $3, $4, DEFAULT, DEFAULT, $5, DEFAULT)",
       {text("r1"), text("o"), text("n"), int8(60), text("bad")},
       "INSERT INTO replay_history (id, original_job_id, replay_job_id, replayed_at, original_error) VALUES "
       "(?, ?, ?, ?, ?)",
       {text("r1"), text("o"), text("n"), int8(60), text("bad")}},
      {"replays of job", plain([](Dialect d) { return select_replay_history_for_job(d, "o"); }),
       "SELECT replay_history.id, replay_history.original_job_id, replay_history.replay_job_id, "
       "replay_history.replayed_at, replay_history.original_result, replay_history.replay_result, "
       "replay_history.original_error, replay_history.replay_error FROM replay_history WHERE "
       "(replay_history.original_job_id = $1) ORDER BY replay_history.replayed_at DESC",
       {text("o")}},
  });
}

// The columns that listings and the auto-retry scan select, in this order. The select by id also
// reads payload and job_metadata, which are left out here. Rows are read by column position, so a
// column put in the middle moves those after it.
const char* kDeadSummary =
    "dead_letter.id, dead_letter.original_job_id, dead_letter.queue, dead_letter.task_name, dead_letter.error, "
    "dead_letter.retry_count, dead_letter.failed_at, dead_letter.metadata, dead_letter.notes, "
    "dead_letter.priority, dead_letter.max_retries, dead_letter.timeout_ms, dead_letter.result_ttl_ms, "
    "dead_letter.namespace, dead_letter.dlq_retry_count, dead_letter.origin_job_id";

// Fixes the dead-letter inserts, deletes, expiry counts and batches, and the listings. The three
// rows build on one another, bare, mixed and full, so that the inserts are seen with few, some and
// all of the optional values.
TEST(DeadLetterStatements, Golden) {
  DeadLetterRow bare;
  bare.entry.id = "d";
  bare.entry.original_job_id = "j";
  bare.entry.queue = "q";
  bare.entry.task_name = "t";
  bare.entry.payload = {1};
  bare.entry.error = "boom";
  bare.entry.retry_count = 2;
  bare.entry.failed_at = 50;
  bare.entry.priority = 1;
  bare.entry.max_retries = 3;
  bare.entry.timeout_ms = 1000;
  // Thirteen binds, though the row above sets eleven values: the retry count of the dead letter
  // and the shed flag are not optional and go in with their defaults, 0 and false. Their columns
  // therefore appear in the short SQLite insert too.
  const std::vector<Value> bare_binds = {text("d"), text("j"), text("q"), text("t"), bytes(Bytes{1}), text("boom"),
                                         int4(2), int8(50), int4(1), int4(3), int8(1000), int4(0), boolean(false)};
  const std::string S = kDeadSummary;
  // A position in a list sorted by failed_at and then id, both descending. The row comparison
  // selects what sorts after it: (70, "b") and (69, "z") are smaller and come next, while (70,
  // "c") itself is not returned again.
  const auto cursor = DeadLetterCursor{70, "c"};
  // A failed job with error, namespace and origin set, the rest absent.
  DeadLetterRow mixed = bare;
  // The namespace stands before the dead letter's retry count in column order, so it takes $12 and
  // moves that count from $12 to $13. The origin comes after the shed flag and becomes the
  // fifteenth and last bind.
  mixed.entry.namespace_ = "n";
  mixed.entry.origin_job_id = "o";
  const std::vector<Value> mixed_binds = {text("d"), text("j"), text("q"),   text("t"),      bytes(Bytes{1}),
                                          text("boom"), int4(2), int8(50), int4(1),        int4(3),
                                          int8(1000), text("n"), int4(0),  boolean(false), text("o")};
  // Fills in what mixed left absent. With no DEFAULT in the PostgreSQL text and no column to drop
  // on SQLite, the two differ by placeholders alone, and the case can leave its SQLite text to be
  // derived.
  DeadLetterRow full = mixed;
  full.entry.metadata = "m";
  full.entry.notes = "nt";
  full.entry.result_ttl_ms = 60;
  full.entry.dlq_retry_count = 4;
  full.entry.shed = true;
  full.entry.job_metadata = "jm";
  // Topic and subscription name belong to the row and not to its entry, but the insert writes them
  // among the entry's columns, before shed.
  full.topic = "tp";
  full.subscription_name = "s";
  // Listed in the order of the insert's columns, not in the order the fields are set above. The
  // topic and the subscription name are binds 17 and 18, and shed comes before the origin and the
  // job metadata.
  const std::vector<Value> full_binds = {
      text("d"),  text("j"),   text("q"), text("t"),  bytes(Bytes{1}), text("boom"),  int4(2),
      int8(50),   text("m"),   text("nt"), int4(1),   int4(3),         int8(1000),    int8(60),
      text("n"),  int4(4),     text("tp"), text("s"), boolean(true),   text("o"),     text("jm")};
  // The full column list, used for the PostgreSQL inserts whatever values are given: an absent one
  // is written as DEFAULT in its place, so the columns stay the same and the VALUES part varies.
  const std::string dead_cols =
      "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
      "metadata, notes, priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count, topic, "
      "subscription_name, shed, origin_job_id, job_metadata) VALUES ";
  // An entry is past its own TTL when the TTL is smaller than its age. With now at 99 and a TTL of
  // 60, an entry that failed at 30 has age 69 and matches; one that failed at 39 has age 60 and
  // does not. Subtracting avoids failed_at + TTL, which a very large TTL could push past 64 bits.
  const std::string ttl_over =
      "((dead_letter.result_ttl_ms IS NOT NULL) AND (dead_letter.result_ttl_ms < ($1 - dead_letter.failed_at)))";
  // Expiry is split into two sets that cannot overlap: entries without a TTL are compared with a
  // cutoff time, entries with one by their own age. In the pages, id breaks ties between equal
  // failed_at values so that the order is fixed, a limit of -1 and an offset of -2 are both bound
  // as 0, and a missing namespace adds no condition.
  check({
      {"insert with only the error present", [&](Dialect d) { return insert_dead_letter(d, bare); },
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
       "metadata, notes, priority, max_retries, timeout_ms, result_ttl_ms, namespace, dlq_retry_count, topic, "
       "subscription_name, shed, origin_job_id, job_metadata) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, "
       "DEFAULT, $9, $10, $11, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, $13, DEFAULT, DEFAULT)",
       bare_binds,
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
       "priority, max_retries, timeout_ms, dlq_retry_count, shed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       bare_binds},
      {"insert with error, namespace and origin", [&](Dialect d) { return insert_dead_letter(d, mixed); },
       dead_cols + "($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, $9, $10, $11, DEFAULT, $12, $13, DEFAULT, "
                   "DEFAULT, $14, $15, DEFAULT)",
       mixed_binds,
       "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
       "priority, max_retries, timeout_ms, namespace, dlq_retry_count, shed, origin_job_id) VALUES (?, ?, ?, ?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       mixed_binds},
      {"insert with every value", [&](Dialect d) { return insert_dead_letter(d, full); },
       dead_cols + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, "
                   "$21)",
       full_binds},
      {"by id", plain([](Dialect d) { return select_dead_letter_by_id(d, "d"); }),
       "SELECT dead_letter.id, dead_letter.original_job_id, dead_letter.queue, dead_letter.task_name, "
       "dead_letter.payload, dead_letter.error, dead_letter.retry_count, dead_letter.failed_at, "
       "dead_letter.metadata, dead_letter.notes, dead_letter.priority, dead_letter.max_retries, "
       "dead_letter.timeout_ms, dead_letter.result_ttl_ms, dead_letter.namespace, dead_letter.dlq_retry_count, "
       "dead_letter.origin_job_id, dead_letter.job_metadata FROM dead_letter WHERE (dead_letter.id = $1) LIMIT $2",
       {text("d"), int8(1)}},
      {"delete filtered with namespace",
       plain([](Dialect d) { return delete_dead_letters_filtered(d, "d", std::string("n")); }),
       "DELETE FROM dead_letter WHERE ((dead_letter.id = $1) AND (dead_letter.namespace = $2))",
       {text("d"), text("n")}},
      {"delete filtered without namespace",
       plain([](Dialect d) { return delete_dead_letters_filtered(d, "d", std::nullopt); }),
       "DELETE FROM dead_letter WHERE (dead_letter.id = $1)", {text("d")}},
      {"delete retried entry", plain([](Dialect d) { return delete_dead_letter_by_id(d, "d"); }),
       "DELETE FROM dead_letter WHERE (dead_letter.id = $1)", {text("d")}},
      {"delete batch", plain([](Dialect d) { return delete_dead_letters_by_ids(d, {"a", "b"}); }),
       "DELETE FROM dead_letter WHERE (dead_letter.id = ANY($1))", {text_list(std::vector<std::string>{"a", "b"})},
       "DELETE FROM dead_letter WHERE (dead_letter.id IN (?, ?))", {text("a"), text("b")}},
      {"delete empty batch", plain([](Dialect d) { return delete_dead_letters_by_ids(d, {}); }),
       "DELETE FROM dead_letter WHERE (dead_letter.id = ANY($1))", {text_list(std::vector<std::string>{})},
       "DELETE FROM dead_letter WHERE (1=0)", {}},
      {"batch by age", plain([](Dialect d) { return select_dead_letter_ids_before(d, 9, 500); }),
       "SELECT dead_letter.id FROM dead_letter WHERE (dead_letter.failed_at < $1) LIMIT $2", {int8(9), int8(500)}},
      {"no-TTL count", plain([](Dialect d) { return count_dead_letters_expired_no_ttl(d, 9); }),
       "SELECT COUNT(*) FROM dead_letter WHERE ((dead_letter.result_ttl_ms IS NULL) AND "
       "(dead_letter.failed_at < $1))",
       {int8(9)}},
      {"own-TTL batch", plain([](Dialect d) { return select_dead_letter_ids_ttl_expired(d, 99, 500); }),
       "SELECT dead_letter.id FROM dead_letter WHERE " + ttl_over + " LIMIT $2", {int8(99), int8(500)}},
      {"delete for task", plain([](Dialect d) { return delete_dead_letters_for_task(d, "t"); }),
       "DELETE FROM dead_letter WHERE (dead_letter.task_name = $1)", {text("t")}},
      {"no-TTL batch", plain([](Dialect d) { return select_dead_letter_ids_expired_no_ttl(d, 9, 500); }),
       "SELECT dead_letter.id FROM dead_letter WHERE ((dead_letter.result_ttl_ms IS NULL) AND "
       "(dead_letter.failed_at < $1)) LIMIT $2",
       {int8(9), int8(500)}},
      {"own-TTL count, written without an overflowing sum",
       plain([](Dialect d) { return count_dead_letters_ttl_expired(d, 99); }),
       "SELECT COUNT(*) FROM dead_letter WHERE ((dead_letter.result_ttl_ms IS NOT NULL) AND "
       "(dead_letter.result_ttl_ms < ($1 - dead_letter.failed_at)))",
       {int8(99)}},
      {"per subscription", plain([](Dialect d) { return count_dead_letters_by_subscription(d); }),
       "SELECT dead_letter.topic, dead_letter.subscription_name, count(dead_letter.id) FROM dead_letter WHERE "
       "(dead_letter.subscription_name IS NOT NULL) GROUP BY dead_letter.topic, dead_letter.subscription_name",
       {}},
      {"page with namespace",
       plain([](Dialect d) { return select_dead_letters_page(d, 10, 5, std::string("n")); }),
       "SELECT " + S + " FROM dead_letter WHERE (dead_letter.namespace = $1) ORDER BY dead_letter.failed_at DESC, "
       "dead_letter.id DESC LIMIT $2 OFFSET $3",
       {text("n"), int8(10), int8(5)}},
      {"page, negative bounds read nothing",
       plain([](Dialect d) { return select_dead_letters_page(d, -1, -2, std::nullopt); }),
       "SELECT " + S + " FROM dead_letter ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $1 OFFSET $2",
       {int8(0), int8(0)}},
      {"keyset then namespace",
       plain([&](Dialect d) { return select_dead_letters_after(d, 10, cursor, std::string("n")); }),
       "SELECT " + S + " FROM dead_letter WHERE (((dead_letter.failed_at, dead_letter.id) < ($1, $2)) AND "
       "(dead_letter.namespace = $3)) ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $4",
       {int8(70), text("c"), text("n"), int8(10)}},
      {"keyset only",
       plain([&](Dialect d) { return select_dead_letters_after(d, 10, cursor, std::nullopt); }),
       "SELECT " + S + " FROM dead_letter WHERE ((dead_letter.failed_at, dead_letter.id) < ($1, $2)) ORDER BY "
       "dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $3",
       {int8(70), text("c"), int8(10)}},
      {"keyset, first page",
       plain([](Dialect d) { return select_dead_letters_after(d, 10, std::nullopt, std::nullopt); }),
       "SELECT " + S + " FROM dead_letter ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $1",
       {int8(10)}},
      {"by task without namespace",
       plain([](Dialect d) { return select_dead_letters_by_task(d, "t", 10, 3, std::nullopt); }),
       "SELECT " + S + " FROM dead_letter WHERE (dead_letter.task_name = $1) ORDER BY dead_letter.failed_at DESC, "
       "dead_letter.id DESC LIMIT $2 OFFSET $3",
       {text("t"), int8(10), int8(3)}},
      {"by task", plain([](Dialect d) { return select_dead_letters_by_task(d, "t", 10, 0, std::string("n")); }),
       "SELECT " + S + " FROM dead_letter WHERE ((dead_letter.task_name = $1) AND (dead_letter.namespace = $2)) "
       "ORDER BY dead_letter.failed_at DESC, dead_letter.id DESC LIMIT $3 OFFSET $4",
       {text("t"), text("n"), int8(10), int8(0)}},
  });
}

// Fixes the scan for entries to retry. Entries whose error starts with one of two prefixes are
// left out. A NULL error is let through by its own condition, because NOT (NULL LIKE ...) is NULL
// and would drop the row. Without a namespace the scan asks for IS NULL, unlike the listings,
// where a missing namespace means no filter.
TEST(DeadLetterStatements, AutoRetryCandidates) {
  // The candidate chain, then the namespace (or its absence), then the
  // admission-control prefixes; each queue name is one SQLite bind.
  const std::string head = "SELECT " + std::string(kDeadSummary) + " FROM dead_letter WHERE ";
  // Names one dialect per case instead of using Golden, so a scan can be tried on one side alone.
  // `where` holds what follows the WHERE keyword, with the ORDER BY and LIMIT included.
  struct Case {
    std::string name;
    Dialect dialect;
    AutoRetryScan scan;
    std::string where;
    std::vector<Value> binds;
  };
  // The scan reads as latest failure time, retry bound, namespace, queues and limit. With 1000 and
  // 3, an entry that failed at exactly 1000 qualifies, but one already retried three times does
  // not. LIKE treats _ as a wildcard, so PostgreSQL binds rate\_limit:% with an escape; in GLOB
  // the underscore is an ordinary character. With no queues, SQLite's 1=0 selects nothing and
  // takes no bind.
  const std::vector<Case> cases = {
      {"PostgreSQL, no namespace", PG, {1000, 3, std::nullopt, {"a", "b"}, 50},
       "((((((dead_letter.failed_at <= $1) AND (dead_letter.dlq_retry_count < $2)) AND (dead_letter.queue = "
       "ANY($3))) AND (dead_letter.shed = $4)) AND (dead_letter.namespace IS NULL)) AND ((dead_letter.error IS "
       "NULL) OR ( NOT (dead_letter.error LIKE $5 ESCAPE E'\\\\') AND  NOT (dead_letter.error LIKE $6 ESCAPE "
       "E'\\\\')))) ORDER BY dead_letter.failed_at ASC LIMIT $7",
       {int8(1000), int4(3), text_list(std::vector<std::string>{"a", "b"}), boolean(false), text("codel:%"),
        text("rate\\_limit:%"), int8(50)}},
      {"PostgreSQL, namespace", PG, {1000, 3, std::string("n"), {"a", "b"}, 50},
       "((((((dead_letter.failed_at <= $1) AND (dead_letter.dlq_retry_count < $2)) AND (dead_letter.queue = "
       "ANY($3))) AND (dead_letter.shed = $4)) AND (dead_letter.namespace = $5)) AND ((dead_letter.error IS "
       "NULL) OR ( NOT (dead_letter.error LIKE $6 ESCAPE E'\\\\') AND  NOT (dead_letter.error LIKE $7 ESCAPE "
       "E'\\\\')))) ORDER BY dead_letter.failed_at ASC LIMIT $8",
       {int8(1000), int4(3), text_list(std::vector<std::string>{"a", "b"}), boolean(false), text("n"),
        text("codel:%"), text("rate\\_limit:%"), int8(50)}},
      {"SQLite, namespace, no queues", LITE, {1000, 3, std::string("n"), {}, 50},
       "((((((dead_letter.failed_at <= ?) AND (dead_letter.dlq_retry_count < ?)) AND (1=0)) AND (dead_letter.shed "
       "= ?)) AND (dead_letter.namespace = ?)) AND ((dead_letter.error IS NULL) OR ( NOT (dead_letter.error GLOB ?) "
       "AND  NOT (dead_letter.error GLOB ?)))) ORDER BY dead_letter.failed_at ASC LIMIT ?",
       {int8(1000), int4(3), boolean(false), text("n"), text("codel:*"), text("rate_limit:*"), int8(50)}},
      {"SQLite, two queues, no namespace", LITE, {1000, 3, std::nullopt, {"a", "b"}, 50},
       "((((((dead_letter.failed_at <= ?) AND (dead_letter.dlq_retry_count < ?)) AND (dead_letter.queue IN (?, "
       "?))) AND (dead_letter.shed = ?)) AND (dead_letter.namespace IS NULL)) AND ((dead_letter.error IS NULL) OR "
       "( NOT (dead_letter.error GLOB ?) AND  NOT (dead_letter.error GLOB ?)))) ORDER BY dead_letter.failed_at ASC "
       "LIMIT ?",
       {int8(1000), int4(3), text("a"), text("b"), boolean(false), text("codel:*"), text("rate_limit:*"),
        int8(50)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This builder returns the statement itself and not a Result, so there is no failure to test
    // for before its text is read.
    auto st = select_dead_letters_for_auto_retry(c.dialect, c.scan);
    EXPECT_EQ(unquoted(st.text), head + c.where);
    EXPECT_EQ(st.binds, c.binds);
  }
}

// The columns of the archive listings. Compared with the full record used by the select by id,
// payload and result are missing, the two values of a job held as bytes.
const char* kArchSummary =
    "archived_jobs.id, archived_jobs.queue, archived_jobs.task_name, archived_jobs.status, archived_jobs.priority, "
    "archived_jobs.created_at, archived_jobs.scheduled_at, archived_jobs.started_at, archived_jobs.completed_at, "
    "archived_jobs.retry_count, archived_jobs.max_retries, archived_jobs.error, archived_jobs.timeout_ms, "
    "archived_jobs.unique_key, archived_jobs.progress, archived_jobs.metadata, archived_jobs.notes, "
    "archived_jobs.cancel_requested, archived_jobs.expires_at, archived_jobs.result_ttl_ms, archived_jobs.namespace";

// Fixes the archive's inserts, expiry statements, counts, deletes and listings. Two kinds of
// listing appear: one sorted by completed_at, and the job listing sorted by created_at, each with
// its own cursor type. Both use id to settle equal times.
TEST(ArchiveStatements, Golden) {
  Job bare;
  bare.id = "j";
  bare.queue = "q";
  bare.task_name = "t";
  bare.payload = {7};
  // Bound as int4(2), the number that the status filters below use as well.
  bare.status = JobStatus::Complete;
  bare.created_at = 1;
  bare.scheduled_at = 2;
  bare.timeout_ms = 3;
  // Adds three optional values and leaves started_at absent. The PostgreSQL insert so has DEFAULT
  // for started_at right before $9 for completed_at, and the retry count moves from $9 in the bare
  // insert to $10.
  Job finished = bare;
  finished.completed_at = 9;
  finished.error = "e";
  finished.namespace_ = "n";
  // Twelve binds, one for each value that is not optional. Priority, both retry numbers and the
  // cancel flag are not set above and go in as 0; the flag is an int4 here, not a boolean like the
  // dead letter's shed.
  const std::vector<Value> bare_binds = {text("j"), text("q"), text("t"),  bytes(Bytes{7}), int4(2), int4(0),
                                         int8(1),   int8(2),   int4(0),    int4(0),         int8(3), int4(0)};
  const std::vector<Value> fin_binds = {text("j"), text("q"), text("t"), bytes(Bytes{7}), int4(2), int4(0),
                                        int8(1),   int8(2),   int8(9),   int4(0),         int4(0), text("e"),
                                        int8(3),   int4(0),   text("n")};
  // All 23 columns of the PostgreSQL insert. The order must match the bind lists, since values are
  // matched to columns by position.
  const std::string cols =
      "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
      "started_at, completed_at, retry_count, max_retries, result, error, timeout_ms, unique_key, progress, "
      "metadata, notes, cancel_requested, expires_at, result_ttl_ms, namespace) VALUES ";
  const std::string S = kArchSummary;
  // The SQLite keyset page of queue q after (30, c), 5 rows: Complete to
  // Cancelled, then the other statuses.
  const std::string cursor = "((archived_jobs.created_at, archived_jobs.id) < (?, ?))";
  const std::string order = " ORDER BY archived_jobs.created_at DESC, archived_jobs.id DESC";
  // Builds the SQLite text of a page for one queue with no status given. Four arms read statuses 2
  // to 5 and the fifth reads the rest, below 2 or above 5. The arms exclude one another, so UNION
  // ALL returns no row twice. The limit stands once, outside, and counts merged rows; inside an
  // arm there is none.
  const auto queue_by_status = [&] {
    std::string text;
    for (int arm = 1; arm <= 5; ++arm) {
      // The order of conditions decides the order of binds. The first four arms put the status
      // before the queue, while the last starts with the queue and ends with the two status
      // bounds. The cursor is in both forms, as an arm without it would return rows of earlier
      // pages again.
      const std::string where =
          arm < 5 ? "(((archived_jobs.status = ?) AND (archived_jobs.queue = ?)) AND " + cursor + ")"
                  : "(((archived_jobs.queue = ?) AND " + cursor +
                        ") AND ((archived_jobs.status < ?) OR (archived_jobs.status > ?)))";
      text += (arm > 1 ? " UNION ALL " : "") + std::string("SELECT * FROM (SELECT ") + S + " FROM archived_jobs WHERE " +
              where + order + ") AS arm_" + std::to_string(arm);
    }
    return text + " ORDER BY created_at DESC, id DESC LIMIT ?";
  };
  // The binds for the text above, 22 in all: four arms of status, queue, time and id make 16, and
  // the last arm with the limit adds six.
  const auto queue_by_status_binds = [] {
    std::vector<Value> binds;
    for (std::int32_t status = 2; status <= 5; ++status)
      for (Value v : {int4(status), text("q"), int8(30), text("c")}) binds.push_back(std::move(v));
    // The last two fives are different things: int4(5) is the upper status bound of the fifth arm
    // and int8(5) is the page limit. The type of a bind is part of the comparison.
    for (Value v : {text("q"), int8(30), text("c"), int4(2), int4(5), int8(5)}) binds.push_back(std::move(v));
    return binds;
  };
  // A filter with each of its conditions set, used to fix the order in which they are joined. In
  // the keyset case the cursor follows as the ninth condition, and after it comes the limit.
  JobListFilter every;
  every.status = 2;
  every.queue = "q";
  every.task_name = "t";
  // Searches match anywhere in the value: "m" is bound as %m% for LIKE on PostgreSQL and as *m*
  // for GLOB on SQLite.
  every.metadata_like = "m";
  every.error_like = "e";
  // Both ends are inclusive, as the texts use >= 10 and <= 20, so jobs created at exactly 10 or 20
  // are listed.
  every.created_after = 10;
  every.created_before = 20;
  every.ns = "n";
  // Gives a value to each optional field that finished left absent, so the insert has 23
  // placeholders and no DEFAULT, and its SQLite text can be derived. Priority and the retry
  // numbers are changed from 0 so that a mix-up between them would show.
  Job full = finished;
  full.started_at = 4;
  full.result = Bytes{8};
  full.unique_key = "u";
  full.progress = 50;
  full.metadata = "m";
  full.notes = "nt";
  full.cancel_requested = true;
  full.expires_at = 11;
  full.result_ttl_ms = 12;
  full.retry_count = 1;
  full.max_retries = 5;
  full.priority = 6;
  // In column order, which differs from the order of the assignments above: priority is the sixth
  // bind and the retry numbers are the eleventh and twelfth, though they are set last.
  const std::vector<Value> full_binds = {
      text("j"),  text("q"),  text("t"), bytes(Bytes{7}), int4(2), int4(6),   int8(1),  int8(2),
      int8(4),    int8(9),    int4(1),   int4(5),         bytes(Bytes{8}),    text("e"), int8(3),
      text("u"),  int4(50),   text("m"), text("nt"),      int4(1), int8(11),  int8(12), text("n")};
  // The complete job as the select by id reads it, with the same columns in the same order as the
  // insert.
  const std::string record =
      "archived_jobs.id, archived_jobs.queue, archived_jobs.task_name, archived_jobs.payload, archived_jobs.status, "
      "archived_jobs.priority, archived_jobs.created_at, archived_jobs.scheduled_at, archived_jobs.started_at, "
      "archived_jobs.completed_at, archived_jobs.retry_count, archived_jobs.max_retries, archived_jobs.result, "
      "archived_jobs.error, archived_jobs.timeout_ms, archived_jobs.unique_key, archived_jobs.progress, "
      "archived_jobs.metadata, archived_jobs.notes, archived_jobs.cancel_requested, archived_jobs.expires_at, "
      "archived_jobs.result_ttl_ms, archived_jobs.namespace";
  // A job is past its own TTL when the TTL is smaller than the time since completion. A job
  // completed at 9 with a TTL of 12 has age 12 at time 21 and stays; at 22 its age is 13 and it
  // matches. Jobs without a completion time are ruled out by a condition of their own.
  const std::string own_ttl =
      "(((archived_jobs.result_ttl_ms IS NOT NULL) AND (archived_jobs.completed_at IS NOT NULL)) AND "
      "(archived_jobs.result_ttl_ms < ($1 - archived_jobs.completed_at)))";
  // No test for a missing completion time is needed here: comparing NULL with the cutoff gives
  // NULL, and WHERE drops such a row.
  const std::string no_ttl = "((archived_jobs.result_ttl_ms IS NULL) AND (archived_jobs.completed_at < $1))";
  // In the job listings PostgreSQL writes the status into the text as a literal, while SQLite
  // binds it. The PostgreSQL bind list is then one shorter and starts with the queue, which is why
  // these cases give both texts and both lists.
  check({
      {"insert bare", [&](Dialect d) { return insert_archived_job(d, bare); },
       cols + "($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, $9, $10, DEFAULT, DEFAULT, $11, DEFAULT, DEFAULT, "
              "DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT)",
       bare_binds,
       "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
       "retry_count, max_retries, timeout_ms, cancel_requested) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       bare_binds},
      {"insert finished", [&](Dialect d) { return insert_archived_job(d, finished); },
       cols + "($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, $9, $10, $11, DEFAULT, $12, $13, DEFAULT, DEFAULT, "
              "DEFAULT, DEFAULT, $14, DEFAULT, DEFAULT, $15)",
       fin_binds,
       "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
       "completed_at, retry_count, max_retries, error, timeout_ms, cancel_requested, namespace) VALUES (?, ?, ?, "
       "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
       fin_binds},
      {"insert with every value", [&](Dialect d) { return insert_archived_job(d, full); },
       cols + "($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19, $20, $21, "
              "$22, $23)",
       full_binds},
      {"by id", plain([](Dialect d) { return select_archived_job_by_id(d, "j"); }),
       "SELECT " + record + " FROM archived_jobs WHERE (archived_jobs.id = $1) LIMIT $2", {text("j"), int8(1)}},
      {"no-TTL batch", plain([](Dialect d) { return select_archived_ids_expired_no_ttl(d, 9, 500); }),
       "SELECT archived_jobs.id FROM archived_jobs WHERE " + no_ttl + " LIMIT $2", {int8(9), int8(500)}},
      {"no-TTL count", plain([](Dialect d) { return count_archived_expired_no_ttl(d, 9); }),
       "SELECT COUNT(*) FROM archived_jobs WHERE " + no_ttl, {int8(9)}},
      {"own-TTL count", plain([](Dialect d) { return count_archived_ttl_expired(d, 99); }),
       "SELECT COUNT(*) FROM archived_jobs WHERE " + own_ttl, {int8(99)}},
      {"not in status", plain([](Dialect d) { return count_archived_not_in_status(d, {"a", "b"}, 2); }),
       "SELECT COUNT(*) FROM archived_jobs WHERE ((archived_jobs.id = ANY($1)) AND (archived_jobs.status != $2))",
       {text_list(std::vector<std::string>{"a", "b"}), int4(2)},
       "SELECT COUNT(*) FROM archived_jobs WHERE ((archived_jobs.id IN (?, ?)) AND (archived_jobs.status != ?))",
       {text("a"), text("b"), int4(2)}},
      {"in status", plain([](Dialect d) { return select_archived_ids_in_status(d, {"a"}, 2); }),
       "SELECT archived_jobs.id FROM archived_jobs WHERE ((archived_jobs.id = ANY($1)) AND "
       "(archived_jobs.status = $2))",
       {text_list(std::vector<std::string>{"a"}), int4(2)},
       "SELECT archived_jobs.id FROM archived_jobs WHERE ((archived_jobs.id IN (?)) AND (archived_jobs.status = ?))",
       {text("a"), int4(2)}},
      {"by status", plain([](Dialect d) { return count_archived_by_status(d, std::nullopt); }),
       "SELECT archived_jobs.status, count(archived_jobs.id) FROM archived_jobs GROUP BY archived_jobs.status", {}},
      {"by status in namespace", plain([](Dialect d) { return count_archived_by_status(d, std::string("n")); }),
       "SELECT archived_jobs.status, count(archived_jobs.id) FROM archived_jobs WHERE (archived_jobs.namespace = $1) "
       "GROUP BY archived_jobs.status",
       {text("n")}},
      {"by status for queue, any namespace",
       plain([](Dialect d) { return count_archived_by_status_for_queue(d, "q", std::nullopt); }),
       "SELECT archived_jobs.status, count(archived_jobs.id) FROM archived_jobs WHERE (archived_jobs.queue = $1) "
       "GROUP BY archived_jobs.status",
       {text("q")}},
      {"by queue and status in namespace",
       plain([](Dialect d) { return count_archived_by_queue_status(d, std::string("n")); }),
       "SELECT archived_jobs.queue, archived_jobs.status, count(archived_jobs.id) FROM archived_jobs WHERE "
       "(archived_jobs.namespace = $1) GROUP BY archived_jobs.queue, archived_jobs.status",
       {text("n")}},
      {"delete batch", plain([](Dialect d) { return delete_archived_by_ids(d, {"a", "b"}); }),
       "DELETE FROM archived_jobs WHERE (archived_jobs.id = ANY($1))",
       {text_list(std::vector<std::string>{"a", "b"})},
       "DELETE FROM archived_jobs WHERE (archived_jobs.id IN (?, ?))", {text("a"), text("b")}},
      {"delete empty batch", plain([](Dialect d) { return delete_archived_by_ids(d, {}); }),
       "DELETE FROM archived_jobs WHERE (archived_jobs.id = ANY($1))", {text_list(std::vector<std::string>{})},
       "DELETE FROM archived_jobs WHERE (1=0)", {}},
      {"listing in namespace", plain([](Dialect d) { return list_archived(d, 5, 1, std::string("n")); }),
       "SELECT " + S + " FROM archived_jobs WHERE (archived_jobs.namespace = $1) ORDER BY archived_jobs.completed_at "
       "DESC, archived_jobs.id DESC LIMIT $2 OFFSET $3",
       {text("n"), int8(5), int8(1)}},
      {"keyset listing, cursor only", plain([](Dialect d) {
         // This cursor holds a completion time and an id, to match the listing's sort order. With
         // no namespace the row comparison is the sole condition and takes $1 and $2.
         return list_archived_after(d, 5, ArchivedCursor{40, "c"}, std::nullopt);
       }),
       "SELECT " + S + " FROM archived_jobs WHERE ((archived_jobs.completed_at, archived_jobs.id) < ($1, $2)) "
       "ORDER BY archived_jobs.completed_at DESC, archived_jobs.id DESC LIMIT $3",
       {int8(40), text("c"), int8(5)}},
      {"keyset listing, first page", plain([](Dialect d) { return list_archived_after(d, 5, std::nullopt, std::nullopt); }),
       "SELECT " + S + " FROM archived_jobs ORDER BY archived_jobs.completed_at DESC, archived_jobs.id DESC LIMIT $1",
       {int8(5)}},
      {"job keyset page, every filter", plain([&](Dialect d) {
         // With a status in the filter, SQLite uses one plain SELECT like PostgreSQL. The split
         // into arms below is expected for a queue without a status.
         return list_archived_jobs_after_page(d, every, JobCursor{30, "c"}, 5);
       }),
       "SELECT " + S + " FROM archived_jobs WHERE (((((((((archived_jobs.status = 2) AND (archived_jobs.queue = "
       "$1)) AND (archived_jobs.task_name = $2)) AND (archived_jobs.metadata LIKE $3 ESCAPE E'\\\\')) AND "
       "(archived_jobs.error LIKE $4 ESCAPE E'\\\\')) AND (archived_jobs.created_at >= $5)) AND "
       "(archived_jobs.created_at <= $6)) AND (archived_jobs.namespace = $7)) AND ((archived_jobs.created_at, "
       "archived_jobs.id) < ($8, $9))) ORDER BY archived_jobs.created_at DESC, archived_jobs.id DESC LIMIT (SELECT $10::int8)",
       {text("q"), text("t"), text("%m%"), text("%e%"), int8(10), int8(20), text("n"), int8(30), text("c"), int8(5)},
       "SELECT " + S + " FROM archived_jobs WHERE (((((((((archived_jobs.status = ?) AND (archived_jobs.queue = "
       "?)) AND (archived_jobs.task_name = ?)) AND (archived_jobs.metadata GLOB ?)) AND "
       "(archived_jobs.error GLOB ?)) AND (archived_jobs.created_at >= ?)) AND "
       "(archived_jobs.created_at <= ?)) AND (archived_jobs.namespace = ?)) AND ((archived_jobs.created_at, "
       "archived_jobs.id) < (?, ?))) ORDER BY archived_jobs.created_at DESC, archived_jobs.id DESC LIMIT ?",
       {int4(2), text("q"), text("t"), text("*m*"), text("*e*"), int8(10), int8(20), text("n"), int8(30), text("c"),
        int8(5)}},
      {"job listing, searches escaped", plain([](Dialect d) {
         JobListFilter f;
         f.error_like = "50%_a\\b*?[";
         return list_archived_jobs_page(d, f, 5, 0);
       }),
       "SELECT " + S + " FROM archived_jobs WHERE (archived_jobs.error LIKE $1 ESCAPE E'\\\\') ORDER BY "
       "archived_jobs.created_at DESC, archived_jobs.id DESC LIMIT (SELECT $2::int8) OFFSET (SELECT $3::int8)",
       {text("%50\\%\\_a\\\\b*?[%"), int8(5), int8(0)},
       "SELECT " + S + " FROM archived_jobs WHERE (archived_jobs.error GLOB ?) ORDER BY archived_jobs.created_at "
       "DESC, archived_jobs.id DESC LIMIT ? OFFSET ?",
       {text("*50%_a\\b[*][?][[]*"), int8(5), int8(0)}},
      {"completed batch", plain([](Dialect d) { return select_archived_ids_completed_before(d, 2, 9, 500); }),
       "SELECT archived_jobs.id FROM archived_jobs WHERE ((archived_jobs.status = $1) AND "
       "(archived_jobs.completed_at < $2)) LIMIT $3",
       {int4(2), int8(9), int8(500)}},
      {"own-TTL batch", plain([](Dialect d) { return select_archived_ids_ttl_expired(d, 99, 500); }),
       "SELECT archived_jobs.id FROM archived_jobs WHERE (((archived_jobs.result_ttl_ms IS NOT NULL) AND "
       "(archived_jobs.completed_at IS NOT NULL)) AND (archived_jobs.result_ttl_ms < ($1 - "
       "archived_jobs.completed_at))) LIMIT $2",
       {int8(99), int8(500)}},
      {"not in status, empty", plain([](Dialect d) { return count_archived_not_in_status(d, {}, 2); }),
       "SELECT COUNT(*) FROM archived_jobs WHERE ((archived_jobs.id = ANY($1)) AND (archived_jobs.status != $2))",
       {text_list(std::vector<std::string>{}), int4(2)},
       "SELECT COUNT(*) FROM archived_jobs WHERE ((1=0) AND (archived_jobs.status != ?))",
       {int4(2)}},
      {"by status for queue", plain([](Dialect d) {
         // With a namespace the queue condition still comes first, so the binds are q and then n.
         // Compare the case for any namespace above, which has the queue alone.
         return count_archived_by_status_for_queue(d, "q", std::string("n"));
       }),
       "SELECT archived_jobs.status, count(archived_jobs.id) FROM archived_jobs WHERE ((archived_jobs.queue = $1) "
       "AND (archived_jobs.namespace = $2)) GROUP BY archived_jobs.status",
       {text("q"), text("n")}},
      {"by queue and status", plain([](Dialect d) { return count_archived_by_queue_status(d, std::nullopt); }),
       "SELECT archived_jobs.queue, archived_jobs.status, count(archived_jobs.id) FROM archived_jobs GROUP BY "
       "archived_jobs.queue, archived_jobs.status",
       {}},
      {"listing", plain([](Dialect d) { return list_archived(d, 5, 1, std::nullopt); }),
       "SELECT " + S + " FROM archived_jobs ORDER BY archived_jobs.completed_at DESC, archived_jobs.id DESC LIMIT $1 "
       "OFFSET $2",
       {int8(5), int8(1)}},
      {"keyset listing: namespace then keyset", plain([](Dialect d) {
         // Here the namespace comes before the cursor, so it is $1. The dead-letter listing has
         // them the other way round, with the cursor as $1 and $2, so the bind lists of the two
         // cannot be swapped.
         return list_archived_after(d, 5, ArchivedCursor{40, "c"}, std::string("n"));
       }),
       "SELECT " + S + " FROM archived_jobs WHERE ((archived_jobs.namespace = $1) AND "
       "((archived_jobs.completed_at, archived_jobs.id) < ($2, $3))) ORDER BY archived_jobs.completed_at DESC, "
       "archived_jobs.id DESC LIMIT $4",
       {text("n"), int8(40), text("c"), int8(5)}},
      {"job listing, every filter", plain([&](Dialect d) { return list_archived_jobs_page(d, every, 5, 0); }),
       "SELECT " + S + " FROM archived_jobs WHERE ((((((((archived_jobs.status = 2) AND (archived_jobs.queue = "
       "$1)) AND (archived_jobs.task_name = $2)) AND (archived_jobs.metadata LIKE $3 ESCAPE E'\\\\')) AND "
       "(archived_jobs.error LIKE $4 ESCAPE E'\\\\')) AND (archived_jobs.created_at >= $5)) AND "
       "(archived_jobs.created_at <= $6)) AND (archived_jobs.namespace = $7)) ORDER BY archived_jobs.created_at "
       "DESC, archived_jobs.id DESC LIMIT (SELECT $8::int8) OFFSET (SELECT $9::int8)",
       {text("q"), text("t"), text("%m%"), text("%e%"), int8(10), int8(20), text("n"), int8(5), int8(0)},
       "SELECT " + S + " FROM archived_jobs WHERE ((((((((archived_jobs.status = ?) AND (archived_jobs.queue = "
       "?)) AND (archived_jobs.task_name = ?)) AND (archived_jobs.metadata GLOB ?)) AND "
       "(archived_jobs.error GLOB ?)) AND (archived_jobs.created_at >= ?)) AND "
       "(archived_jobs.created_at <= ?)) AND (archived_jobs.namespace = ?)) ORDER BY archived_jobs.created_at "
       "DESC, archived_jobs.id DESC LIMIT ? OFFSET ?",
       {int4(2), text("q"), text("t"), text("*m*"), text("*e*"), int8(10), int8(20), text("n"), int8(5), int8(0)}},
      {"job keyset page, cursor last", plain([](Dialect d) {
         JobListFilter f;
         // A queue and no status is the filter for which SQLite reads by status. PostgreSQL keeps
         // a single SELECT with four binds, against 22 on SQLite for the same page.
         f.queue = "q";
         return list_archived_jobs_after_page(d, f, JobCursor{30, "c"}, 5);
       }),
       "SELECT " + S + " FROM archived_jobs WHERE ((archived_jobs.queue = $1) AND ((archived_jobs.created_at, "
       "archived_jobs.id) < ($2, $3))) ORDER BY archived_jobs.created_at DESC, archived_jobs.id DESC LIMIT (SELECT $4::int8)",
       {text("q"), int8(30), text("c"), int8(5)},
       // SQLite reads the queue's rows one status at a time, each in the
       // index's order, then any of another status, and merges them.
       queue_by_status(), queue_by_status_binds()},
  });
}

// The archive inserts keep their text per shape: the dialect, which of the
// eleven optional values are given and, for the PostgreSQL batch, the number
// of rows. Every combination of given values is built twice, in opposite
// orders and with values of its own each time, alone and in batches of every
// kept length and beyond; a batch whose rows give different values still
// renders. Each answer must carry its own shape's text and its own values.
TEST(ArchiveStatements, InsertsOfEveryShapeCarryTheirOwnValues) {
  // Taken from the library's own column list, so the expected texts follow its order. cells_of
  // below lists values by hand and must be changed together with it, as names and values are
  // paired by index.
  const std::vector<std::string> columns(kArchivedJobColumns.begin(), kArchivedJobColumns.end());
  // 2048 combinations, one bit for each of the eleven optional values.
  constexpr std::uint32_t kMasks = 1U << 11;
  // A job with values of its own (from `seed`), the optional ones given as
  // `mask` says, bit by bit in column order.
  const auto job_of = [](std::uint32_t mask, const std::string& seed, int n) {
    // Bit 0 is started_at and bit 10 the namespace. A mask of 5, binary 101, so gives started_at
    // and result and leaves completed_at and the others absent.
    const auto given = [mask](int bit) { return ((mask >> bit) & 1U) != 0; };
    Job j;
    j.id = "id-" + seed;
    j.queue = "q-" + seed;
    j.task_name = "t-" + seed;
    // The cast keeps the low eight bits of n, so the first byte repeats after 256 numbers. The
    // second byte is 1 here and 2 in the result, which keeps the two apart within a job.
    j.payload = SharedBytes{static_cast<std::uint8_t>(n), 1};
    j.status = JobStatus::Complete;
    // Each number is n plus an offset of its own, so a value bound to the wrong column differs
    // from the expected one. For n = 7 the priority is 8, the creation time 9 and the retry count
    // 13.
    j.priority = n + 1;
    j.created_at = n + 2;
    j.scheduled_at = n + 3;
    if (given(0)) j.started_at = n + 4;
    if (given(1)) j.completed_at = n + 5;
    j.retry_count = n + 6;
    j.max_retries = n + 7;
    if (given(2)) j.result = Bytes{static_cast<std::uint8_t>(n), 2};
    if (given(3)) j.error = "e-" + seed;
    j.timeout_ms = n + 8;
    if (given(4)) j.unique_key = "u-" + seed;
    // Keeps progress within 0 to 100 however large n grows; batch rows use numbers in the
    // thousands.
    if (given(5)) j.progress = n % 101;
    if (given(6)) j.metadata = "m-" + seed;
    if (given(7)) j.notes = "nt-" + seed;
    j.cancel_requested = n % 2 == 0;
    if (given(8)) j.expires_at = n + 9;
    if (given(9)) j.result_ttl_ms = n + 10;
    if (given(10)) j.namespace_ = "ns-" + seed;
    return j;
  };
  // Its values column by column, absent where not given.
  const auto cells_of = [](const Job& j) {
    // These two helpers turn an optional field into an optional bind. An absent field stays absent
    // rather than becoming a NULL value, since the callers write DEFAULT or leave out the column
    // on that basis.
    const auto o8 = [](std::optional<std::int64_t> v) { return v ? std::optional<Value>(int8(*v)) : std::nullopt; };
    const auto ot = [](const std::optional<std::string>& v) { return v ? std::optional<Value>(text(*v)) : std::nullopt; };
    // One entry per column, 23 in all, in the order of the insert. The status is written as 2
    // because job_of sets it to Complete for every job, and the cancel flag is turned into 1 or 0.
    return std::vector<std::optional<Value>>{
        text(j.id), text(j.queue), text(j.task_name), bytes(j.payload.view()),
        int4(2), int4(j.priority), int8(j.created_at), int8(j.scheduled_at), o8(j.started_at), o8(j.completed_at),
        int4(j.retry_count), int4(j.max_retries), j.result ? std::optional<Value>(bytes(*j.result)) : std::nullopt,
        ot(j.error), int8(j.timeout_ms), ot(j.unique_key),
        j.progress ? std::optional<Value>(int4(*j.progress)) : std::nullopt, ot(j.metadata), ot(j.notes),
        int4(j.cancel_requested ? 1 : 0), o8(j.expires_at), o8(j.result_ttl_ms), ot(j.namespace_)};
  };
  const auto join = [](const std::vector<std::string>& parts) {
    // An empty result so far is taken to mean that no part has been added, so the parts must not
    // be empty strings. Those passed here are column names, placeholders, DEFAULT or whole rows in
    // parentheses.
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
  };
  // The expected PostgreSQL insert of `jobs` (DEFAULT for what is not given)
  // and its binds.
  const auto pg_insert = [&](const std::vector<Job>& jobs, std::vector<Value>& binds) {
    // Values are appended to the caller's list as the rows are written. The list is shared by the
    // rows, so the numbering runs on through a batch: if two rows give just the twelve required
    // values, the second starts at $13.
    std::vector<std::string> rows;
    for (const auto& j : jobs) {
      std::vector<std::string> row;
      for (auto& c : cells_of(j)) {
        // The value must be pushed before the next line, which takes the placeholder's number from
        // the list's new size. Moving the value out does not empty the optional itself, so the
        // test of c on that line still tells whether a value was given.
        if (c) binds.push_back(std::move(*c));
        row.push_back(c ? "$" + std::to_string(binds.size()) : std::string("DEFAULT"));
      }
      rows.push_back("(" + join(row) + ")");
    }
    return "INSERT INTO archived_jobs (" + join(columns) + ") VALUES " + join(rows);
  };
  // The second round meets the same shapes again with other values. If a kept text brought values
  // of its first use with it, the binds compared here would differ.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t k = 0; k < kMasks; ++k) {
      // The first round counts up from 0 to 2047 and the second down from 2047 to 0, so the shapes
      // are not met in the same order twice.
      const std::uint32_t mask = round == 0 ? k : kMasks - 1 - k;
      const std::string seed = std::to_string(round) + "-" + std::to_string(mask);
      SCOPED_TRACE(seed);
      // The number also depends on the round: mask 5 uses 5 in the first and 12 in the second, so
      // the integers change along with the strings built from the seed.
      const Job job = job_of(mask, seed, static_cast<int>(mask) + 7 * round);
      std::vector<Value> pg_binds;
      // The expected text for one job is that of a batch with a single row, so the same helper
      // serves both builders.
      const std::string pg = pg_insert({job}, pg_binds);
      const auto got_pg = insert_archived_job(PG, job);
      ASSERT_OK(got_pg);
      EXPECT_EQ(unquoted(got_pg->text), pg);
      EXPECT_EQ(got_pg->binds, pg_binds);
      EXPECT_TRUE(got_pg->cacheable);

      std::vector<std::string> given;
      std::vector<Value> lite_binds;
      // Built again for SQLite, because the binds are moved out of these cells below and pg_insert
      // used up a list of its own.
      auto cells = cells_of(job);
      for (std::size_t i = 0; i < cells.size(); ++i) {
        // SQLite leaves an absent value out of the column list and the binds alike, so both lists
        // must skip the same positions.
        if (!cells[i]) continue;
        given.push_back(columns[i]);
        lite_binds.push_back(std::move(*cells[i]));
      }
      const auto got_lite = insert_archived_job(LITE, job);
      ASSERT_OK(got_lite);
      // As many question marks as columns kept. The list is not empty even for mask 0, where the
      // twelve required columns remain.
      EXPECT_EQ(unquoted(got_lite->text), "INSERT INTO archived_jobs (" + join(given) + ") VALUES (" +
                                              join(std::vector<std::string>(given.size(), "?")) + ")");
      EXPECT_EQ(got_lite->binds, lite_binds);
      EXPECT_TRUE(got_lite->cacheable);

      // Every combination also goes as a batch of two rows (three in the
      // second round); every 97th as batches of one row up to past the kept
      // lengths, all rows alike, then with one row unlike the others.
      std::vector<int> lengths{2 + round};
      // Holds for 22 of the 2048 masks, 0, 97 and so on up to 2037, which keeps the number of long
      // batches down. For them the lengths from 1 to 18 are added, past the 16 rows up to which a
      // text is kept.
      if (mask % 97 == 0)
        for (int n = 1; n <= 18; ++n) lengths.push_back(n);
      for (const int n : lengths) {
        for (const bool alike : {true, false}) {
          // A single row has no others to differ from, so that combination is left out.
          if (!alike && n == 1) continue;
          SCOPED_TRACE(std::to_string(n) + (alike ? " alike" : " one unlike"));
          std::vector<Job> jobs;
          for (int r = 0; r < n; ++r) {
            // Flips bit 10, the namespace, in the middle row: row 1 of 2 and row 9 of 18. If the
            // mask gives a namespace, that row goes without one, and the other way round, so the
            // number of binds changes by one and the placeholders after it shift.
            const std::uint32_t row_mask = !alike && r == n / 2 ? mask ^ 0x400U : mask;
            // The row number goes into both the seed and the integers, which lie 1000 apart from
            // row to row, so rows written in the wrong order show up in the binds.
            jobs.push_back(job_of(row_mask, seed + "-" + std::to_string(r), 1000 * r + n));
          }
          std::vector<Value> binds;
          // Inside this block the name `text` stands for the expected string and hides the
          // function that makes a text bind.
          const std::string text = pg_insert(jobs, binds);
          const auto got = insert_archived_jobs_batch(jobs);
          ASSERT_OK(got);
          EXPECT_EQ(unquoted(got->text), text);
          EXPECT_EQ(got->binds, binds);
          // A kept shape (up to 16 rows, alike) is prepared; a batch rendered afresh is not.
          EXPECT_EQ(got->cacheable, n <= 16 && alike);
        }
      }
    }
  }
}

// Whether the prepared form may be kept: inserts whose PostgreSQL text varies
// with the absent values are not kept there unless the text is kept per shape
// (the archive insert); listings filtered on a value other than the status
// are kept but planned for their values on each call; SQLite texts that vary
// with a list's length are not kept; every other text is one per shape.
TEST(DeadLetterAndArchiveStatements, CacheSafety) {
  // Just the id is set, so the optional values of both inserts are absent. That is the case in
  // which the PostgreSQL text contains DEFAULT.
  DeadLetterRow entry;
  entry.entry.id = "d";
  Job job;
  job.id = "j";
  // `pg` and `lite` are the expected cacheable flags for the two dialects, not texts as in Golden.
  struct Case {
    std::string name;
    std::function<Result<Statement>(Dialect)> build;
    bool pg;
    bool lite;
  };
  // The batch deletes and the auto-retry scan differ between the dialects because of their lists:
  // PostgreSQL binds one array whatever the length, while SQLite writes one ? per element and so
  // has a new text for each length.
  const std::vector<Case> cases = {
      {"dead-letter insert", [&](Dialect d) { return insert_dead_letter(d, entry); }, false, true},
      {"archive insert", [&](Dialect d) { return insert_archived_job(d, job); }, true, true},
      {"dead-letter page", plain([](Dialect d) { return select_dead_letters_page(d, 1, 0, std::string("n")); }),
       true, true},
      {"archive job page, a value's filter", plain([](Dialect d) {
         JobListFilter f;
         // A search term is a bound value, so this listing is the one case here expected to ask
         // PostgreSQL for a fresh plan on each run.
         f.error_like = "x";
         return list_archived_jobs_page(d, f, 1, 0);
       }),
       true, true},
      {"archive job page, a status", plain([](Dialect d) {
         JobListFilter f;
         // The status is part of the PostgreSQL text and not a bind, so no planning per run is
         // expected although the listing is filtered.
         f.status = 5;
         return list_archived_jobs_page(d, f, 1, 0);
       }),
       true, true},
      {"dead-letter batch delete", plain([](Dialect d) { return delete_dead_letters_by_ids(d, {"a"}); }), true, false},
      {"archive batch delete", plain([](Dialect d) { return delete_archived_by_ids(d, {"a"}); }), true, false},
      {"auto-retry candidates",
       plain([](Dialect d) { return select_dead_letters_for_auto_retry(d, AutoRetryScan{1, 1, {}, {"q"}, 1}); }),
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pg = c.build(PG);
    auto lite = c.build(LITE);
    // Both builds must have succeeded before either is read, and a failure ends the test at this
    // case.
    ASSERT_TRUE(pg && lite);
    EXPECT_EQ(pg->cacheable, c.pg);
    EXPECT_EQ(lite->cacheable, c.lite);
    // A listing filtered on a value is kept on PostgreSQL but planned for
    // its values on each run; SQLite's plan never depends on them.
    EXPECT_EQ(pg->plan_each_run, c.name == "archive job page, a value's filter");
    EXPECT_FALSE(lite->plan_each_run);
  }
}

}  // namespace
}  // namespace kestal::statements
