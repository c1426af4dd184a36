// Dead letters on SQLite and PostgreSQL: the entry made of a job, the guarded
// move, retries (also two racing ones), deletes, listings, auto-retry
// candidates; and the statistics over live and archived jobs.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/common/json_value.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/claims.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"
#include "kestal/storage/sql_common/dependencies.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::count_rows;
using testing::make_job;
using testing::put_archived;
using testing::put_live;
using testing::sql_conn;

// Far deeper than any reader bound and than a recursive walk's stack allows.
constexpr std::size_t kDeep = 100000;

// Depth 2 gives "[[]]". The text is well-formed at any depth above zero, so a reader that refuses
// it does so for its nesting alone.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object whose own keys are ordinary and whose one other member nests deeply.
std::string deep_metadata() {
  // The count 2 and the origin "root" would be readable by themselves. A test that sees 0 and no
  // origin therefore knows that the document was refused as a whole, not just its deep member.
  return R"({"__dlq_retry_count":2,"__origin_job_id":"root","deep":)" + nested_arrays(kDeep) + "}";
}

// One job's metadata, notes and marker, followed by what the dead letter row must read from them.
// The origin, topic and subscription are empty where nothing usable is found.
struct MetaCase {
  std::string name;
  std::optional<std::string> metadata;
  std::optional<std::string> notes;
  std::optional<std::string> marker;
  std::int32_t dlq_retry_count;
  std::optional<std::string> origin;
  std::optional<std::string> topic;
  std::optional<std::string> subscription;
};

std::vector<MetaCase> meta_cases() {
  // Counts outside int32 split three ways. Negative ones read as 0. 4294967298 is 2^32 + 2, which
  // a plain cast would turn into 2, so INT32_MAX proves the clamp. 18446744073709551615 does not
  // fit a signed 64-bit integer and reads as 0. The topic and subscription count as a pair: if
  // either is absent or no string, both stay empty. Text after a complete object makes the whole
  // document unreadable.
  return {
      {"nothing", {}, {}, {}, 0, {}, {}, {}},
      {"count_two", R"({"__dlq_retry_count":2})", {}, {}, 2, {}, {}, {}},
      {"count_fraction", R"({"__dlq_retry_count":2.5})", {}, {}, 0, {}, {}, {}},
      {"count_string", R"({"__dlq_retry_count":"2"})", {}, {}, 0, {}, {}, {}},
      {"count_negative", R"({"__dlq_retry_count":-7})", {}, {}, 0, {}, {}, {}},
      {"count_above_int32", R"({"__dlq_retry_count":4294967298})", {}, {}, INT32_MAX, {}, {}, {}},
      {"count_above_int64", R"({"__dlq_retry_count":18446744073709551615})", {}, {}, 0, {}, {}, {}},
      {"not_json", "retry me", {}, {}, 0, {}, {}, {}},
      {"not_an_object", "[1,2]", {}, {}, 0, {}, {}, {}},
      {"origin", R"({"__origin_job_id":"root-1","__dlq_retry_count":1})", {}, {}, 1, "root-1", {}, {}},
      {"origin_not_string", R"({"__origin_job_id":5})", {}, {}, 0, {}, {}, {}},
      {"topic_pair", {}, R"({"topic":"t","subscription":"s"})", {}, 0, {}, "t", "s"},
      {"topic_only", {}, R"({"topic":"t"})", {}, 0, {}, {}, {}},
      {"subscription_not_string", {}, R"({"topic":"t","subscription":1})", {}, 0, {}, {}, {}},
      {"marker", R"({"a":1})", {}, "retry_budget_exhausted", 0, {}, {}, {}},
      {"last_repeated_key_wins", R"({"__dlq_retry_count":1,"__dlq_retry_count":4})", {}, {}, 4, {}, {}, {}},
      {"trailing_text", R"({"__dlq_retry_count":2} x)", R"({"topic":"t","subscription":"s"}])", {}, 0, {}, {}, {}},
      // A document nested deeper than the reader allows is unreadable as a
      // whole: no count, no origin, no topic pair.
      {"deep_arrays", nested_arrays(kDeep), nested_arrays(kDeep), {}, 0, {}, {}, {}},
      {"deep_member", deep_metadata(), R"({"topic":"t","subscription":"s","deep":)" + nested_arrays(kDeep) + "}", {},
       0, {}, {}, {}},
  };
}

// dead_letter_row builds the row in memory, so this test needs no database. The topic pair is
// checked on the row and not on the entry, which has no part in the routing.
TEST(DeadLetterRow, MetadataNotesAndMarker) {
  for (const auto& mc : meta_cases()) {
    SCOPED_TRACE(mc.name);
    Job j = make_job(JobStatus::Running, "ns");
    j.metadata = mc.metadata;
    j.notes = mc.notes;
    j.retry_count = 3;
    const auto row = dead_letter_row(j, DeadLetterMove{"boom", mc.marker, false, {}}, 777);
    const DeadJobEntry& e = row.entry;
    EXPECT_EQ(e.dlq_retry_count, mc.dlq_retry_count);
    EXPECT_EQ(e.origin_job_id, mc.origin);
    EXPECT_EQ(row.topic, mc.topic);
    EXPECT_EQ(row.subscription_name, mc.subscription);
    // A marker takes the metadata slot and pushes the job's own metadata to job_metadata. Without
    // one, job_metadata stays empty, which is how a later retry can tell where the job's metadata
    // is.
    if (mc.marker) {
      EXPECT_EQ(e.metadata, mc.marker);
      EXPECT_EQ(e.job_metadata, mc.metadata);
    } else {
      EXPECT_EQ(e.metadata, mc.metadata);
      EXPECT_EQ(e.job_metadata, std::nullopt);
    }
    EXPECT_EQ(e.original_job_id, j.id);
    // The entry has an id of its own; retries and deletes go by that one, while original_job_id
    // leads back to the job.
    EXPECT_NE(e.id, j.id);
    EXPECT_EQ(e.failed_at, 777);
    EXPECT_EQ(e.retry_count, 3);
    EXPECT_EQ(e.error, "boom");
    EXPECT_EQ(e.namespace_, "ns");
  }
}

// Builds entries by hand and checks job_from_dead_letter alone, which allows combinations of
// fields that a real move would not produce, such as an empty origin string.
TEST(DeadLetterRow, RetriedJobCarriesTheNextCountAndTheOrigin) {
  // The metadata, job_metadata, origin and count go into the entry; the want fields describe the
  // metadata of the job made from it.
  struct Case {
    std::string name;
    std::optional<std::string> metadata, job_metadata, origin;
    std::int32_t count;
    std::int64_t want_count;
    std::string want_origin;
    std::string want_text;  // empty: not compared
  };
  // The rules behind the wanted values: job_metadata is used before metadata, so "ignored" leaves
  // no trace. The origin is the entry's own if not empty ("B" beats "A"), else the one in the
  // metadata, else the original job's id. The count comes from the entry's field, not from the
  // text: a 7 in the metadata with a field of 0 gives 1. INT32_MAX stays where it is instead of
  // overflowing. Keys are sorted at every level, while numbers keep their spelling, as 1.50 and
  // 1e2 show.
  const std::vector<Case> cases = {
      {"first_retry", {}, {}, {}, 0, 1, "orig", R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
      {"keys_sorted_compact", "ignored", R"({"b": 1, "a": 2})", {}, 0, 1, "orig",
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig","a":2,"b":1})"},
      {"metadata_not_json", "retry me", {}, {}, 0, 1, "orig",
       R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
      {"keeps_job_metadata", "retry_budget_exhausted", R"({"k":"v"})", {}, 4, 5, "orig", ""},
      {"origin_kept", R"({"__origin_job_id":"root"})", {}, "root", 1, 2, "root", ""},
      {"empty_origin_keeps_metadata_origin", R"({"__origin_job_id":"A"})", {}, "", 0, 1, "A", ""},
      {"entry_origin_wins", R"({"__origin_job_id":"A"})", {}, "B", 0, 1, "B", ""},
      {"clamped", {}, {}, {}, INT32_MAX, INT32_MAX, "orig", ""},
      {"nested_keys_sorted_numbers_as_written", {}, R"({"z":{"b":[1.50,1e2],"a":null},"__dlq_retry_count":7})", {},
       0, 1, "orig", R"({"__dlq_retry_count":1,"__origin_job_id":"orig","z":{"a":null,"b":[1.50,1e2]}})"},
      // unreadable metadata starts over: only the two keys the retry sets
      {"deep_arrays", {}, nested_arrays(kDeep), {}, 0, 1, "orig", R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
      {"deep_member", deep_metadata(), {}, {}, 0, 1, "orig", R"({"__dlq_retry_count":1,"__origin_job_id":"orig"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadJobEntry e;
    e.id = "entry";
    e.original_job_id = "orig";
    e.queue = "q";
    e.task_name = "t";
    e.payload = {9};
    e.metadata = c.metadata;
    e.job_metadata = c.job_metadata;
    e.origin_job_id = c.origin;
    e.dlq_retry_count = c.count;
    e.namespace_ = "ns";
    e.priority = 7;
    const Job j = job_from_dead_letter(e, 4444);
    EXPECT_EQ(j.status, JobStatus::Pending);
    // Both times are the moment of the retry, so the new job is due at once and does not inherit
    // an old schedule.
    EXPECT_EQ(j.created_at, 4444);
    EXPECT_EQ(j.scheduled_at, 4444);
    EXPECT_EQ(j.queue, "q");
    EXPECT_EQ(j.payload, Bytes{9});
    EXPECT_EQ(j.priority, 7);
    EXPECT_EQ(j.namespace_, "ns");
    EXPECT_NE(j.id, "orig");
    ASSERT_TRUE(j.metadata);
    // Read back through the parsing helpers, so that cases without a want_text still have their
    // count and origin checked.
    EXPECT_EQ(dlq_retry_count_of(j.metadata), c.want_count);
    EXPECT_EQ(origin_job_id_of(j.metadata), c.want_origin);
    if (!c.want_text.empty()) {
      EXPECT_EQ(*j.metadata, c.want_text);
    }
    // This check is tied to the case by its name, so a renamed case needs the new name here too,
    // or the check no longer runs.
    if (c.name == "keeps_job_metadata") {
      auto meta = json::Value::parse(*j.metadata);
      ASSERT_TRUE(meta.has_value());
      const json::Value* k = meta->find("k");
      ASSERT_TRUE(k && k->as_string());
      EXPECT_EQ(*k->as_string(), "v");
    }
  }
}

// Base of the tests that need a database, run once per SQL dialect. They call the sql_common
// functions directly on the connection sc() and pass the time as an argument, which makes
// failed_at and completed_at exact.
class DeadLetterTest : public kestal::testing::ConnDialectTest {
 protected:
  // A Running job at attempt 1 claimed by "w1" with epoch 7.
  Job running(std::optional<std::string> ns = std::nullopt, std::optional<std::string> metadata = std::nullopt) {
    Job j = make_job(JobStatus::Running, std::move(ns));
    j.retry_count = 1;
    j.metadata = std::move(metadata);
    // The job row and its claim are written straight to the tables, with no dequeue, so that the
    // owner, attempt and epoch are known values.
    EXPECT_TRUE(put_live(sc(), j));
    EXPECT_TRUE(sc().execute(
        statements::insert_execution_claim(sc().dialect(), statements::ClaimValues{j.id, "w1", 1, 7})));
    return j;
  }
  // By default this matches the claim written by running(). A test gets a stale fence by changing
  // one of its parts.
  Fence fence(const Job& j, std::int64_t epoch = 7) { return Fence{j.id, "w1", 1, epoch, std::nullopt}; }
  std::int64_t dead_count() { return count_rows(sc(), "dead_letter"); }
};

// Follows a complete move: the entry is stored, the job goes to the archive as Dead, its claim
// disappears and the job that depends on it is cancelled.
TEST_P(DeadLetterTest, MoveStoresEntryArchivesDeadAndCascades) {
  Job j = running();
  // Set after running() has stored the row, so the database does not have this metadata. The count
  // of 3 found below shows that the entry is made from the Job passed in, not from a fresh read of
  // its row.
  j.metadata = R"({"__dlq_retry_count":3})";
  Job child = make_job();
  child.has_deps = true;
  ASSERT_OK(put_live(sc(), child));
  ASSERT_OK(insert_dependencies(sc(), child.id, std::vector<std::string>{j.id}));

  auto e = move_to_dead_letter(sc(), j, DeadLetterMove{"final failure", {}, false, fence(j)}, 9000);
  ASSERT_OK(e);
  auto stored = get_dead_letter(sc(), e->id);
  ASSERT_TRUE(stored && *stored);
  // The returned entry must equal the stored one field for field. Unlike the listings,
  // get_dead_letter also brings the payload.
  EXPECT_EQ(**stored, *e);
  EXPECT_EQ((*stored)->dlq_retry_count, 3);
  EXPECT_EQ((*stored)->payload, j.payload);

  auto archived = get_job(sc(), j.id, std::nullopt);
  ASSERT_TRUE(archived && *archived);
  EXPECT_EQ((*archived)->status, JobStatus::Dead);
  EXPECT_EQ((*archived)->error, "final failure");
  EXPECT_EQ((*archived)->completed_at, 9000);
  // The job must leave the live table and its claim must go with it: a row left in either would
  // show the job as still held or still live.
  EXPECT_EQ(count_rows(sc(), "jobs", "id = '" + j.id + "'"), 0);
  EXPECT_EQ(count_rows(sc(), "execution_claims"), 0);

  auto c = get_job(sc(), child.id, std::nullopt);
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->status, JobStatus::Cancelled);
  // The dependent job could no longer run, so it is cancelled, and its error names the job that
  // failed.
  EXPECT_EQ((*c)->error, "dependency failed: " + j.id);
}

// Each case spoils one thing the move relies on and expects a refusal without side effects: no
// entry, no archived row and no cancelled dependent.
TEST_P(DeadLetterTest, MoveStoresNothingUnlessTheAttemptStillHoldsTheJob) {
  struct Case {
    std::string name;
    // Changes either the stored row or the move itself, after both have been set up correctly.
    std::function<void(Job&, DeadLetterMove&)> setup;
    CoreError::Kind kind;
  };
  // The claim from running() is owner "w1", attempt 1, epoch 7, and each fence case differs from
  // it in a single part. A deleted row gives JobNotFound; a job that exists but is no longer held
  // gives ClaimLost.
  const std::vector<Case> cases = {
      {"job_gone", [&](Job& j, DeadLetterMove&) { ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM jobs WHERE id = '" + j.id + "'", {}, false})); },
       CoreError::Kind::JobNotFound},
      {"not_running", [&](Job& j, DeadLetterMove& m) {
         // Without a fence the claim is not compared, so the refusal can come from the status
         // alone.
         m.fence.reset();
         ASSERT_OK(sc().execute(sql::Statement{"UPDATE jobs SET status = 0 WHERE id = '" + j.id + "'", {}, false}));
       }, CoreError::Kind::ClaimLost},
      {"other_epoch", [&](Job&, DeadLetterMove& m) { m.fence->epoch = 8; }, CoreError::Kind::ClaimLost},
      {"other_attempt", [&](Job&, DeadLetterMove& m) { m.fence->attempt = 0; }, CoreError::Kind::ClaimLost},
      {"other_owner", [&](Job&, DeadLetterMove& m) { m.fence->owner = "w2"; }, CoreError::Kind::ClaimLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = running();
    Job child = make_job();
    ASSERT_OK(put_live(sc(), child));
    ASSERT_OK(insert_dependencies(sc(), child.id, std::vector<std::string>{j.id}));
    DeadLetterMove m{"boom", {}, false, fence(j)};
    // An ASSERT that fails inside setup leaves just the lambda, not the test, so the checks below
    // would still run for that case.
    c.setup(j, m);
    // The cases share one database, so the count is compared with its value before the move.
    const auto before = dead_count();
    auto e = move_to_dead_letter(sc(), j, m, 1);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), c.kind);
    EXPECT_EQ(dead_count(), before) << "nothing of the move is stored";
    EXPECT_EQ(count_rows(sc(), "archived_jobs", "id = '" + j.id + "'"), 0);
    auto kid = get_job(sc(), child.id, std::nullopt);
    ASSERT_TRUE(kid && *kid);
    // The dependent is still Pending, so the cascade did not run ahead of the guard.
    EXPECT_EQ((*kid)->status, JobStatus::Pending);
  }
}

// The refused retries come first: they must leave the entry in place, since the last retry still
// needs it.
TEST_P(DeadLetterTest, RetryMakesANewJobAndRemovesTheEntry) {
  Job j = running("ns1");
  j.notes = R"({"topic":"t","subscription":"s"})";
  // With an empty fence the move asks for a Running job but not for a particular claim, which is
  // enough where the test is about the retry.
  auto e = move_to_dead_letter(sc(), j, DeadLetterMove{"boom", {}, false, {}}, 100);
  ASSERT_OK(e);

  auto wrong = retry_dead(sc(), e->id, std::string("ns2"), 200);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), CoreError::Kind::JobNotFound);
  // The error carries the entry's id, the one the caller passed in.
  EXPECT_EQ(wrong.error().text(), e->id);
  auto missing = retry_dead(sc(), "no-such-entry", std::nullopt, 200);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::JobNotFound);

  auto job = retry_dead(sc(), e->id, std::string("ns1"), 200);
  ASSERT_OK(job);
  EXPECT_EQ(dead_count(), 0);
  auto live = get_job(sc(), job->id, std::string("ns1"));
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->status, JobStatus::Pending);
  EXPECT_EQ(dlq_retry_count_of((*live)->metadata), 1);
  EXPECT_EQ(origin_job_id_of((*live)->metadata), j.id);
  // The notes were set after the job's row was stored, so the routing columns of the new job can
  // only come from the notes kept in the entry.
  EXPECT_EQ(count_rows(sc(), "jobs", "topic = 't' AND subscription_name = 's'"), 1);
}

TEST_P(DeadLetterTest, DeeplyNestedMetadataDeadLettersAndRetriesWithoutItsTree) {
  // With a marker the job's metadata is kept as job_metadata, without one as
  // metadata: the retry reads whichever holds it.
  for (const std::optional<std::string>& marker : {std::optional<std::string>{}, std::optional<std::string>{"m"}}) {
    SCOPED_TRACE(marker.value_or("no marker"));
    Job j = running(std::nullopt, deep_metadata());
    // The topic pair is well-formed in itself, so empty routing columns show that the whole of the
    // notes was refused.
    j.notes = R"({"topic":"t","subscription":"s","deep":)" + nested_arrays(kDeep) + "}";
    auto e = move_to_dead_letter(sc(), j, DeadLetterMove{"boom", marker, false, fence(j)}, 100);
    ASSERT_OK(e);
    auto stored = get_dead_letter(sc(), e->id);
    ASSERT_TRUE(stored && *stored);
    // stored as given, but read as no object: no count, origin or topic taken from it
    EXPECT_EQ(marker ? (*stored)->job_metadata : (*stored)->metadata, j.metadata);
    EXPECT_EQ((*stored)->dlq_retry_count, 0);
    EXPECT_EQ((*stored)->origin_job_id, std::nullopt);
    // One row, also in the second round, because the first round's retry removed its entry.
    EXPECT_EQ(count_rows(sc(), "dead_letter", "topic IS NULL AND subscription_name IS NULL"), 1);

    auto job = retry_dead(sc(), e->id, std::nullopt, 200);
    ASSERT_OK(job);
    // The entry kept the deep text unchanged, but the retry writes new metadata with its two keys
    // alone. The count is 1, not 3, because the 2 in the unreadable text was not seen.
    EXPECT_EQ(job->metadata, R"({"__dlq_retry_count":1,"__origin_job_id":")" + j.id + R"("})");
    auto live = get_job(sc(), job->id, std::nullopt);
    ASSERT_TRUE(live && *live);
    EXPECT_EQ((*live)->metadata, job->metadata);
    // Empties the live table so that the second round does not start with the first one's retried
    // job.
    ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM jobs", {}, false}));
  }
}

// The same race as through the Storage seam, here with two plain connections and a check on what
// the loser is told.
TEST_P(DeadLetterTest, TwoRacingRetriesMakeExactlyOneJob) {
  Job j = running();
  auto e = move_to_dead_letter(sc(), j, DeadLetterMove{"boom", {}, false, {}}, 100);
  ASSERT_OK(e);
  // A separate connection for each thread: the two retries then meet in the database and not on a
  // shared handle.
  auto a = conn();
  auto b = conn();
  ASSERT_TRUE(a && b);
  // Holds both threads until each is ready. Without it the first could finish before the second
  // has started, and nothing would be raced.
  std::barrier start(2);
  // Each thread fills its own optional, and neither is read before the joins.
  std::optional<Result<Job>> ra, rb;
  std::thread ta([&] {
    start.arrive_and_wait();
    ra.emplace(retry_dead(sql_conn(*a), e->id, std::nullopt, 200));
  });
  std::thread tb([&] {
    start.arrive_and_wait();
    rb.emplace(retry_dead(sql_conn(*b), e->id, std::nullopt, 200));
  });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  const int won = int(ra->has_value()) + int(rb->has_value());
  EXPECT_EQ(won, 1);
  for (const auto* r : {&*ra, &*rb})
    if (!r->has_value()) {
      // The loser must learn that the entry is gone. A lock or serialization error from the
      // database would fail the test here.
      EXPECT_EQ(r->error().kind(), CoreError::Kind::JobNotFound) << r->error().message();
    }
  EXPECT_EQ(count_rows(sc(), "jobs"), 1);
  EXPECT_EQ(dead_count(), 0);
}

// Both entries have the same task but different namespaces, so whatever the delete spares and the
// purge takes is due to the namespace.
TEST_P(DeadLetterTest, DeleteHonoursTheNamespaceAndTaskPurgeDoesNot) {
  Job a = running("ns1");
  Job b = running("ns2");
  auto ea = move_to_dead_letter(sc(), a, DeadLetterMove{"x", {}, false, {}}, 1);
  auto eb = move_to_dead_letter(sc(), b, DeadLetterMove{"x", {}, false, {}}, 1);
  ASSERT_TRUE(ea && eb);
  auto no = delete_dead(sc(), ea->id, std::string("ns2"));
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  auto yes = delete_dead(sc(), ea->id, std::string("ns1"));
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  // Deleting an entry twice is no error; the second call reports false.
  auto again = delete_dead(sc(), ea->id, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto n = purge_dead_by_task(sc(), "task");
  ASSERT_TRUE(n);
  // The entry of "ns2" is the one left, and the purge takes it without being given a namespace.
  EXPECT_EQ(*n, 1u);
}

TEST_P(DeadLetterTest, ListingsPageAndRefuseNegativeBounds) {
  std::vector<DeadJobEntry> entries;
  for (int i = 0; i < 4; ++i) {
    Job j = running("ns1");
    // Two entries fail at 100 and two at 200, so that paging has to cope with equal times.
    auto e = move_to_dead_letter(sc(), j, DeadLetterMove{"x", {}, false, {}}, i < 2 ? 100 : 200);
    ASSERT_OK(e);
    entries.push_back(*e);
  }
  auto all = dead_letters(sc(), 10, 0, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // The listing is newest first, and without a namespace it includes the entries of "ns1".
  EXPECT_EQ((*all)[0].failed_at, 200);
  EXPECT_TRUE((*all)[0].payload.empty()) << "listings leave the payload out";

  auto neg = dead_letters(sc(), -1, 0, std::nullopt);
  ASSERT_TRUE(neg);
  EXPECT_TRUE(neg->empty()) << "a negative limit reads nothing";
  // A negative offset counts as 0, whereas a negative limit gives an empty page.
  auto neg_offset = dead_letters(sc(), 10, -5, std::nullopt);
  ASSERT_TRUE(neg_offset);
  EXPECT_EQ(neg_offset->size(), 4u);

  auto first = dead_letters_after(sc(), 3, std::nullopt, std::string("ns1"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  const auto& last = first->back();
  // Pages of three over two pairs of equal times always end inside a pair, in whichever direction
  // they run. A cursor on failed_at alone would skip or repeat the fourth entry; the id settles
  // it.
  auto rest = dead_letters_after(sc(), 3, statements::DeadLetterCursor{last.failed_at, last.id}, std::string("ns1"));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  for (const auto& e : *first) EXPECT_NE(e.id, (*rest)[0].id);
  auto zero = dead_letters_after(sc(), 0, std::nullopt, std::nullopt);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->empty());

  // The offset of -3 again counts as 0, so the limit of 2 is filled.
  auto by_task = dead_letters_by_task(sc(), "task", 2, -3, std::string("ns1"));
  ASSERT_TRUE(by_task);
  EXPECT_EQ(by_task->size(), 2u);
  auto other_ns = dead_letters_by_task(sc(), "task", 2, 0, std::string("ns9"));
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->empty());
}

// Each row is named for the one condition it tests, and the name serves as the entry's id, so the
// expected lists read as case names.
TEST_P(DeadLetterTest, AutoRetryCandidates) {
  struct Entry {
    std::string name;
    std::int64_t failed_at;
    std::int32_t count;
    std::string queue;
    bool shed;
    std::optional<std::string> ns;
    std::string error;
  };
  // With a cutoff of 1000 and a maximum of 3, a failure at 1000 is taken and one at 1001 is not; a
  // count of 2 is taken and one of 3 is not. The "codel" and "rate_limited" rows have no shed flag
  // and must be recognized by the start of their error, with case respected, since "CODEL:" passes
  // as an ordinary failure.
  const std::vector<Entry> rows = {
      {"at_cutoff", 1000, 0, "q", false, {}, "boom"},
      {"after_cutoff", 1001, 0, "q", false, {}, "boom"},
      {"at_max", 10, 3, "q", false, {}, "boom"},
      {"below_max", 20, 2, "q", false, {}, "boom"},
      {"other_queue", 10, 0, "r", false, {}, "boom"},
      {"shed", 10, 0, "q", true, {}, "boom"},
      {"namespaced", 10, 0, "q", false, "ns", "boom"},
      {"codel", 5, 0, "q", false, {}, "codel: queue too slow"},
      {"rate_limited", 6, 0, "q", false, {}, "rate_limit: over budget"},
      {"codel_like", 7, 0, "q", false, {}, "CODEL: upper case is a task's own error"},
  };
  for (const auto& r : rows) {
    DeadJobEntry e;
    e.id = r.name;
    e.original_job_id = r.name;
    e.queue = r.queue;
    e.task_name = "t";
    e.error = r.error;
    e.failed_at = r.failed_at;
    e.dlq_retry_count = r.count;
    e.shed = r.shed;
    e.namespace_ = r.ns;
    // Inserted with the plain statement, because a move would derive the count from the job's
    // metadata and offers no way to set these fields one by one. The two empty values are the
    // topic and subscription.
    ASSERT_OK(sc().execute(statements::insert_dead_letter(sc().dialect(), statements::DeadLetterRow{e, {}, {}})));
  }
  auto ids = [](const std::vector<DeadJobEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.id);
    return out;
  };
  auto got = dead_letters_for_auto_retry(sc(), statements::AutoRetryScan{1000, 3, std::nullopt, {"q"}, 50});
  ASSERT_OK(got);
  // Oldest failure first: 7, then 20, then 1000.
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"codel_like", "below_max", "at_cutoff"}));
  // A namespace selects its own entries alone. Queue "r" is in the list, yet "other_queue" is left
  // out because it has no namespace, just as the scan above left out "namespaced".
  auto ns = dead_letters_for_auto_retry(sc(), statements::AutoRetryScan{1000, 3, std::string("ns"), {"q", "r"}, 50});
  ASSERT_TRUE(ns);
  EXPECT_EQ(ids(*ns), std::vector<std::string>{"namespaced"});
  auto none = dead_letters_for_auto_retry(sc(), statements::AutoRetryScan{1000, 3, std::nullopt, {}, 50});
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  // The limit applies after the filters: "codel" at 5 and "rate_limited" at 6 are older but use up
  // no place, so the single result is the entry at 7.
  auto limited = dead_letters_for_auto_retry(sc(), statements::AutoRetryScan{1000, 3, std::nullopt, {"q"}, 1});
  ASSERT_TRUE(limited);
  EXPECT_EQ(ids(*limited), std::vector<std::string>{"codel_like"});
}

// Mixes live and archived rows of several statuses, queues and namespaces, then checks that each
// statistic adds up both tables.
TEST_P(DeadLetterTest, StatisticsAddLiveAndArchivedCounts) {
  for (int i = 0; i < 3; ++i) ASSERT_OK(put_live(sc(), make_job(JobStatus::Complete)));
  for (int i = 0; i < 5; ++i) ASSERT_OK(put_archived(sc(), make_job(JobStatus::Complete)));
  ASSERT_OK(put_live(sc(), make_job(JobStatus::Pending)));
  Job other_queue = make_job(JobStatus::Failed);
  other_queue.queue = "other";
  ASSERT_OK(put_archived(sc(), other_queue));
  Job odd = make_job(JobStatus::Complete);
  ASSERT_OK(put_archived(sc(), odd));
  // JobStatus has no such value, so the row is archived as Complete first and changed afterwards
  // with plain SQL.
  ASSERT_OK(sc().execute(sql::Statement{"UPDATE archived_jobs SET status = 9 WHERE id = '" + odd.id + "'", {}, false}));
  Job ns_job = make_job(JobStatus::Dead, "ns");
  ASSERT_OK(put_archived(sc(), ns_job));

  auto s = job_stats(sc(), std::nullopt);
  ASSERT_OK(s);
  // The counts run pending, running, complete, failed, dead, cancelled. The 8 is 3 live plus 5
  // archived. The row with status 9 is in none of them, and the dead job of "ns" is included
  // because no namespace was given.
  EXPECT_EQ(*s, (StatusCounts{1, 0, 8, 1, 1, 0}));
  auto q = job_stats_by_queue(sc(), "default", std::nullopt);
  ASSERT_TRUE(q);
  // The failed job sits in the queue "other", so its count drops to 0 here while the others stay.
  EXPECT_EQ(*q, (StatusCounts{1, 0, 8, 0, 1, 0}));
  auto in_ns = job_stats(sc(), std::string("ns"));
  ASSERT_TRUE(in_ns);
  EXPECT_EQ(*in_ns, (StatusCounts{0, 0, 0, 0, 1, 0}));
  auto all = job_stats_all_queues(sc(), std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("default"), (StatusCounts{1, 0, 8, 0, 1, 0}));
  EXPECT_EQ(all->at("other"), (StatusCounts{0, 0, 0, 1, 0, 0}));

  auto read_back = get_job(sc(), odd.id, std::nullopt);
  ASSERT_TRUE(read_back && *read_back);
  // The two readers differ on such a row: get_job gives Pending, but the statistics above leave it
  // out, and their one pending job is the live one.
  EXPECT_EQ((*read_back)->status, JobStatus::Pending) << "an unknown stored status reads as Pending";
}

// Runs the TEST_P cases on SQLite and PostgreSQL. The DeadLetterRow tests are plain TESTs and do
// not depend on it.
KESTAL_BOTH_DIALECTS(DeadLetterTest);

}  // namespace
}  // namespace kestal::storage::sql_common
