// Archived jobs on SQLite and PostgreSQL: archiving a finished job, lookups
// over both tables, the archive listings and their text searches; and the
// dead-letter counts per subscription.
#include <gtest/gtest.h>

#include <algorithm>

#include "assert_ok.hpp"
#include "storage_fixtures.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/dead_letters.hpp"

namespace kestal::storage::sql_common {
namespace {

using testing::count_rows;
using testing::make_job;
using testing::put_archived;
using testing::put_live;

class ArchiveTest : public kestal::testing::ConnDialectTest {
 protected:
  // Adds just the outer quotes, so the id must not contain a quote itself.
  std::string quoted(const std::string& id) { return "'" + id + "'"; }
  // The row id joins job id and key, so two jobs can both have a step "a". A failing ASSERT
  // returns from this helper alone; the calling test carries on.
  void put_step(const std::string& job_id, const std::string& key) {
    ASSERT_OK(sc().execute(sql::Statement{
        "INSERT INTO job_steps (id, job_id, step_key, seq, kind, result_len, created_at) VALUES ('" +
            job_id + key + "', " + quoted(job_id) + ", '" + key + "', 0, 'run', 0, 1)",
        {},
        false}));
  }
  // Keeps the order of the listing, so a test can check the order directly or sort first where it
  // does not matter.
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_P(ArchiveTest, ArchivingMovesTheJobAndDropsItsStepsAndClaim) {
  Job j = make_job(JobStatus::Running, "ns");
  j.result_ttl_ms = 5;
  ASSERT_OK(put_live(sc(), j));
  put_step(j.id, "a");
  ASSERT_OK(sc().execute(statements::insert_execution_claim(sc().dialect(), statements::ClaimValues{j.id, "w", 1, 2})));
  // A second job with a step under the same key shows that the delete goes by job id.
  Job other = make_job(JobStatus::Running);
  ASSERT_OK(put_live(sc(), other));
  put_step(other.id, "a");

  // Changes the job in memory alone; the live row still says Running. The archived record must
  // therefore be built from the job passed in, not copied from the live row.
  j.status = JobStatus::Complete;
  j.completed_at = 77;
  j.result = Bytes{4, 2};
  auto done = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) { return archive_job(tx, j); });
  ASSERT_OK(done);
  EXPECT_EQ(count_rows(sc(), "jobs", "id = " + quoted(j.id)), 0);
  EXPECT_EQ(count_rows(sc(), "job_steps", "job_id = " + quoted(j.id)), 0);
  // Counts the whole table, which works because the other job was given no claim.
  EXPECT_EQ(count_rows(sc(), "execution_claims"), 0);
  EXPECT_EQ(count_rows(sc(), "job_steps", "job_id = " + quoted(other.id)), 1) << "other jobs keep their steps";

  auto back = get_job(sc(), j.id, std::string("ns"));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, j) << "every stored field reads back";
}

TEST_P(ArchiveTest, ArchivingAnIdTwiceFailsBeforeAnyDelete) {
  Job j = make_job(JobStatus::Complete);
  j.completed_at = 5;
  ASSERT_OK(put_archived(sc(), j));
  // Puts the same id in both tables, so that archiving runs into the row already there.
  Job live = j;
  live.status = JobStatus::Running;
  live.completed_at.reset();
  ASSERT_OK(put_live(sc(), live));
  put_step(j.id, "a");
  ASSERT_OK(sc().execute(statements::insert_execution_claim(sc().dialect(), statements::ClaimValues{j.id, "w", 1, 2})));
  auto again = sc().write_transaction(db::TxMode::Immediate, [&](SqlConn tx) { return archive_job(tx, j); });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Kind::Storage);
  // The live row, its step and its claim all survive the failed attempt, so the job is not lost
  // when its archive row cannot be written.
  EXPECT_EQ(count_rows(sc(), "jobs", "id = " + quoted(j.id)), 1);
  EXPECT_EQ(count_rows(sc(), "job_steps", "job_id = " + quoted(j.id)), 1);
  EXPECT_EQ(count_rows(sc(), "execution_claims"), 1);
}

// Without a namespace the id alone decides. With one, the job's namespace must match, and a job
// that has none does not match "a". A miss is an empty value and not an error.
TEST_P(ArchiveTest, LookupReadsLiveFirstThenArchivedUnderTheNamespace) {
  Job live = make_job(JobStatus::Running, "a");
  Job old = make_job(JobStatus::Complete, "a");
  old.completed_at = 9;
  old.result = Bytes{1};
  Job bare = make_job(JobStatus::Failed);
  ASSERT_OK(put_live(sc(), live));
  ASSERT_OK(put_archived(sc(), old));
  ASSERT_OK(put_archived(sc(), bare));
  struct Case {
    std::string name;
    std::string id;
    std::optional<std::string> ns;
    std::optional<JobStatus> found;
  };
  const std::vector<Case> cases = {
      {"live", live.id, std::nullopt, JobStatus::Running},
      {"live in its namespace", live.id, "a", JobStatus::Running},
      {"live in another namespace", live.id, "b", std::nullopt},
      {"archived", old.id, "a", JobStatus::Complete},
      {"archived in another namespace", old.id, "b", std::nullopt},
      {"archived without namespace, asked with one", bare.id, "a", std::nullopt},
      {"archived without namespace", bare.id, std::nullopt, JobStatus::Failed},
      {"nowhere", "no-such-job", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = get_job(sc(), c.id, c.ns);
    ASSERT_OK(got);
    // Compared before the status is read, as neither optional may be dereferenced when empty.
    ASSERT_EQ(got->has_value(), c.found.has_value());
    if (*got) {
      EXPECT_EQ((*got)->status, *c.found);
    }
  }
  auto full = get_job(sc(), old.id, std::nullopt);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->result, Bytes{1}) << "a lookup by id reads the whole record";
}

TEST_P(ArchiveTest, ListingsOrderPageAndLeaveTheLargeColumnsOut) {
  // completed_at: a 30, b 20, c 20, d 10; ids tie-break the equal times.
  const std::vector<std::pair<std::string, std::int64_t>> rows = {{"a", 30}, {"b", 20}, {"c", 20}, {"d", 10}};
  for (const auto& [id, at] : rows) {
    Job j = make_job(JobStatus::Complete, id == "d" ? std::optional<std::string>("ns") : std::nullopt);
    j.id = id;
    j.completed_at = at;
    // Both times are set alike, so a cursor at {20, "c"} points at the same place whichever of
    // them a listing sorts by.
    j.created_at = at;
    j.result = Bytes{9};
    ASSERT_OK(put_archived(sc(), j));
  }
  // Limit 2, offset 1: a (30) is skipped and the two rows at 20 are returned. The ids are sorted
  // before comparing, so this check does not depend on how the tie is broken.
  auto page = list_archived(sc(), 2, 1, std::nullopt);
  ASSERT_OK(page);
  auto page_ids = ids(*page);
  std::sort(page_ids.begin(), page_ids.end());
  EXPECT_EQ(page_ids, (std::vector<std::string>{"b", "c"})) << "completed_at descending, one row skipped";
  for (const auto& j : *page) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_FALSE(j.result.has_value());
  }
  auto in_ns = list_archived(sc(), 10, 0, std::string("ns"));
  ASSERT_TRUE(in_ns);
  EXPECT_EQ(ids(*in_ns), std::vector<std::string>{"d"});
  // SQLite on its own takes a negative LIMIT as no limit and PostgreSQL rejects it, so the common
  // answer has to be made in the listing code.
  auto negative = list_archived(sc(), -1, 0, std::nullopt);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->empty()) << "a negative limit reads nothing";

  // Keyset pages of two walk every row once, ties broken by id descending.
  std::vector<std::string> walked;
  std::optional<statements::ArchivedCursor> cursor;
  // The first page is a, c and leaves the cursor at {20, "c"}; the second is b, d; the third is
  // empty and ends the loop. The bound of 5 keeps a cursor that does not advance from looping for
  // ever.
  for (int pages = 0; pages < 5; ++pages) {
    auto got = list_archived_after(sc(), 2, cursor, std::nullopt);
    ASSERT_OK(got);
    if (got->empty()) break;
    for (const auto& j : *got) walked.push_back(j.id);
    cursor = statements::ArchivedCursor{*got->back().completed_at, got->back().id};
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"a", "c", "b", "d"}));

  statements::JobListFilter f;
  auto after = list_archived_jobs_after_page(sc(), f, statements::JobCursor{20, "c"}, 10);
  ASSERT_TRUE(after);
  EXPECT_EQ(ids(*after), (std::vector<std::string>{"b", "d"})) << "the cursor row itself is not returned";
}

// Most needles have a near miss that a pattern search would also return: as LIKE patterns, "100%"
// matches "disk 1000 full" and "d_v" matches "badxvalue". SQLite's LIKE ignores ASCII case by
// default, which the two timeout rows would show. The backslash row matters because PostgreSQL's
// LIKE treats a backslash as its escape. An empty needle matches all eight rows.
TEST_P(ArchiveTest, TextSearchesAreLiteralAndCaseSensitiveOnBothDatabases) {
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"pct", "disk 100% full"}, {"plain", "disk 1000 full"}, {"under", "bad_value"}, {"nounder", "badxvalue"},
      {"upper", "TIMEOUT reached"}, {"lower", "timeout reached"}, {"glob", "matched [a]*?"}, {"slash", "c:\\tmp"},
  };
  for (const auto& [id, error] : errors) {
    Job j = make_job(JobStatus::Failed);
    j.id = id;
    j.error = error;
    j.metadata = R"({"k":")" + id + R"("})";
    ASSERT_OK(put_archived(sc(), j));
  }
  struct Case {
    std::string needle;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"100%", {"pct"}}, {"d_v", {"under"}}, {"timeout", {"lower"}}, {"TIMEOUT", {"upper"}},
      {"[a]*?", {"glob"}}, {"*", {"glob"}}, {"c:\\t", {"slash"}}, {"", {"glob", "lower", "nounder", "pct", "plain",
                                                                        "slash", "under", "upper"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.needle);
    statements::JobListFilter f;
    f.error_like = c.needle;
    auto got = list_archived_jobs_page(sc(), f, 100, 0);
    ASSERT_OK(got);
    auto found = ids(*got);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.want);
  }
  statements::JobListFilter meta;
  // The quote before und ties the match to the start of the value, so "nounder" is not found. It
  // also shows that quotes in a needle are taken literally.
  meta.metadata_like = R"("k":"und)";
  auto by_meta = list_archived_jobs_page(sc(), meta, 100, 0);
  ASSERT_TRUE(by_meta);
  EXPECT_EQ(ids(*by_meta), std::vector<std::string>{"under"});
}

// Entries without a subscription are left out, which drops the last two pairs. A missing topic
// forms a group of its own, so the two "s" subscriptions are counted apart: 1 without a topic and
// 2 under "t".
TEST_P(ArchiveTest, DeadLettersAreCountedPerSubscription) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> pairs = {
      {"t", "s"}, {"t", "s"}, {"t", "s2"}, {std::nullopt, "s"}, {"t", std::nullopt}, {std::nullopt, std::nullopt}};
  int n = 0;
  for (const auto& [topic, sub] : pairs) {
    DeadJobEntry e;
    // Ids run from e0 to e5, so repeated topic and subscription pairs still make separate rows.
    e.id = "e" + std::to_string(n++);
    e.original_job_id = e.id;
    e.queue = "q";
    e.task_name = "t";
    ASSERT_OK(sc().execute(statements::insert_dead_letter(sc().dialect(), statements::DeadLetterRow{e, topic, sub})));
  }
  auto got = count_dead_by_subscription(sc());
  ASSERT_OK(got);
  std::vector<std::tuple<std::string, std::string, std::int64_t>> counts;
  for (const auto& c : *got) counts.emplace_back(c.topic.value_or("<null>"), c.subscription_name, c.count);
  std::sort(counts.begin(), counts.end());
  EXPECT_EQ(counts, (std::vector<std::tuple<std::string, std::string, std::int64_t>>{
                        {"<null>", "s", 1}, {"t", "s", 2}, {"t", "s2", 1}}));
}

// Supplies the parameters for the TEST_P bodies above; googletest runs none of them without an
// instantiation.
KESTAL_BOTH_DIALECTS(ArchiveTest);

}  // namespace
}  // namespace kestal::storage::sql_common
