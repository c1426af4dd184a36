// Row conversion, fence and cancel judgments, claim window, debounce slide and
// the tables a job listing reads.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "assert_ok.hpp"
#include "kestal/db/rows.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"

namespace kestal::statements {
namespace {

// A summary row as the connection layer hands it over (every integer as int64).
db::Row summary_cells(std::int64_t status, std::int64_t cancel) {
  using C = db::Cell;
  // Positions matter, since the reader takes cells by index: status is cell 3, created_at cell 5
  // and the cancel flag cell 17, out of 23. A default-constructed cell stands for NULL.
  std::vector<C> c = {C{std::string("id1")}, C{std::string("q")}, C{std::string("t")}, C{status}, C{std::int64_t{2}},
                      C{std::int64_t{10}},   C{std::int64_t{11}}, C{},                 C{},       C{std::int64_t{1}},
                      C{std::int64_t{3}},    C{std::string("boom")}, C{std::int64_t{500}}, C{},      C{std::int64_t{40}},
                      C{},                   C{},                 C{cancel},           C{},       C{std::int64_t{7}},
                      C{std::string("ns")},  C{std::int64_t{1}},  C{}};
  return db::Row(std::move(c));
}

TEST(JobsRows, StatusOutsideTheKnownCodesReadsAsPending) {
  // Codes 0 to 5 map to their own status. The values just outside that range and the largest int64
  // still read without error and become Pending, so an unknown code does not make a row
  // unreadable.
  const std::pair<std::int64_t, JobStatus> cases[] = {
      {0, JobStatus::Pending}, {1, JobStatus::Running}, {2, JobStatus::Complete}, {3, JobStatus::Failed},
      {4, JobStatus::Dead},    {5, JobStatus::Cancelled}, {6, JobStatus::Pending}, {-1, JobStatus::Pending},
      {INT64_MAX, JobStatus::Pending}};
  for (auto [code, want] : cases) {
    auto row = read_job_summary_row(summary_cells(code, 0));
    ASSERT_OK(row);
    EXPECT_EQ(to_job(std::move(*row)).status, want) << code;
  }
}

TEST(JobsRows, SummaryRowBecomesAJobWithoutPayloadOrResult) {
  // Status 1 with a cancel cell of 5 shows that the flag is tested against zero, not compared with
  // 1.
  auto row = read_job_summary_row(summary_cells(1, 5));
  ASSERT_OK(row);
  const Job j = to_job(std::move(*row));
  EXPECT_EQ(j.id, "id1");
  // The summary row has no cell for payload or result, so an empty payload on such a job means it
  // was not read, not that the stored job has none.
  EXPECT_TRUE(j.payload.empty());
  EXPECT_FALSE(j.result.has_value());
  EXPECT_EQ(j.error, "boom");
  EXPECT_EQ(j.progress, 40);
  EXPECT_TRUE(j.cancel_requested);  // any non-zero flag
  EXPECT_EQ(j.result_ttl_ms, 7);
  EXPECT_FALSE(j.expires_at.has_value());
  EXPECT_EQ(j.namespace_, "ns");
  EXPECT_TRUE(j.has_deps);
  EXPECT_FALSE(j.debounce_key.has_value());
}

TEST(JobsRows, AMissingRequiredValueIsAnError) {
  auto cells = summary_cells(0, 0);
  std::vector<db::Cell> c;
  // Copies the valid row cell by cell and blanks just one, so the failure can come only from that
  // NULL. Unlike an unknown status code, a missing required value has no fallback.
  for (std::size_t i = 0; i < cells.size(); ++i) c.push_back(i == 5 ? db::Cell{} : cells.cell(i));  // created_at NULL
  EXPECT_FALSE(read_job_summary_row(db::Row(std::move(c))).has_value());
}

TEST(JobsRows, FenceJudgesTheAttemptState) {
  const std::optional<std::string> none;
  const std::optional<std::string> ns = std::string("a");
  // Returns the state already wrapped in an optional, so that a case can hold either a row or
  // nullopt for a row that was not found.
  auto state = [](std::int32_t status, std::int32_t retry, std::optional<std::string> n) {
    return std::optional<JobAttemptState>(JobAttemptState{status, retry, std::move(n)});
  };
  struct Case {
    const char* name;
    std::optional<JobAttemptState> row;
    std::int32_t attempt;
    std::optional<std::string> ns;
    bool holds;
  };
  // The fence holds only when a row exists, its status is 1 (running), its retry count equals the
  // caller's attempt, and the namespaces agree. A retry count of 3 against attempt 2 means that a
  // later attempt owns the job. The namespace is compared only if the caller names one, and then a
  // row without a namespace does not match.
  const Case cases[] = {
      {"running, same attempt", state(1, 2, none), 2, none, true},
      {"no row", std::nullopt, 0, none, false},
      {"pending", state(0, 2, none), 2, none, false},
      {"complete", state(2, 2, none), 2, none, false},
      {"newer attempt", state(1, 3, none), 2, none, false},
      {"caller without namespace accepts any", state(1, 0, std::string("b")), 0, none, true},
      {"same namespace", state(1, 0, std::string("a")), 0, ns, true},
      {"other namespace", state(1, 0, std::string("b")), 0, ns, false},
      {"row without namespace", state(1, 0, none), 0, ns, false},
  };
  for (const auto& c : cases) {
    auto r = check_attempt_state(c.row, "job-9", c.attempt, c.ns);
    EXPECT_EQ(r.has_value(), c.holds) << c.name;
    if (!r) {
      // Each failing case gives the same kind and message, naming only the job, so a caller cannot
      // tell from the error which condition broke.
      EXPECT_EQ(r.error().kind(), CoreError::Kind::ClaimLost) << c.name;
      EXPECT_EQ(r.error().message(), "execution claim lost for job job-9") << c.name;
    }
  }
}

TEST(JobsRows, CancelFlagIsSeenOnlyInTheCallersNamespace) {
  const std::optional<std::string> none;
  const std::optional<std::string> a = std::string("a");
  struct Case {
    std::optional<JobCancelState> row;
    std::optional<std::string> ns;
    bool want;
  };
  // Follows the fence's namespace rule: a caller without a namespace sees the flag of any row,
  // while caller "a" sees neither the flag of "b" nor that of a row without one. A missing row
  // counts as not cancelled rather than as an error.
  const Case cases[] = {
      {std::nullopt, none, false},
      {JobCancelState{false, none}, none, false},
      {JobCancelState{true, none}, none, true},
      {JobCancelState{true, std::string("b")}, none, true},
      {JobCancelState{true, std::string("a")}, a, true},
      {JobCancelState{true, std::string("b")}, a, false},
      {JobCancelState{true, none}, a, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cancel_requested_for(cases[i].row, cases[i].ns), cases[i].want) << i;
}

TEST(JobsRules, ClaimScanWindow) {
  // The window is four times the requested count, with the count capped at 100: 99 gives 396, and
  // 101 gives 400. The cap has to come before the multiplication, because UINT64_MAX / 4 + 1 is
  // 2^62, and four times that wraps to 0.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 0}, {1, 4}, {99, 396}, {100, 400}, {101, 400}, {UINT64_MAX / 4 + 1, 400}, {UINT64_MAX, 400}};
  for (auto [n, want] : cases) EXPECT_EQ(claim_scan_limit(n), want) << n;
}

TEST(JobsRules, DebounceSlide) {
  struct Case {
    std::int64_t created, max_wait, next, want;
  };
  // The due time is the earlier of next and created + max_wait: 1000 + 5000 = 6000 cuts 7000 back
  // to 6000 but leaves 4000 alone. In the last two cases the sum leaves the int64 range. Wrapped,
  // it would be -3 in the first, making the job due far too early, and 1 in the second, so that
  // next would win with 0.
  const Case cases[] = {
      {1000, 5000, 7000, 6000},
      {1000, 5000, 4000, 4000},
      {1000, 5000, 6000, 6000},
      {INT64_MAX - 1, INT64_MAX, INT64_MAX, INT64_MAX},  // saturates instead of wrapping
      {INT64_MIN + 1, INT64_MIN, 0, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(debounce_due(c.created, c.max_wait, c.next), c.want) << c.created;
}

TEST(JobsRules, DebounceLockKeyIsFixedAndSeparatesItsParts) {
  // The key must agree across processes and builds: pin the function.
  // FNV-1a (64-bit) over 00 00 and over 01 'n' 's' 00 'k'.
  EXPECT_EQ(debounce_lock_key("", std::nullopt), static_cast<std::int64_t>(0x08328807b4eb6fedULL));
  // The hashed bytes are a presence byte for the namespace, the namespace itself, a zero byte and
  // then the key. The constant is written unsigned and cast because the function returns a signed
  // 64-bit value.
  EXPECT_EQ(debounce_lock_key("k", std::string("ns")), static_cast<std::int64_t>(0x2eb62366f7130c02ULL));
  // The presence byte separates no namespace from an empty one. The zero byte separates "a" with
  // "bc" from "ab" with "c", which would otherwise hash the same characters. The set drops
  // duplicates, so equal sizes mean that the keys all differ.
  const std::int64_t keys[] = {
      debounce_lock_key("k", std::nullopt),  debounce_lock_key("k", std::string("")),
      debounce_lock_key("bc", std::string("a")), debounce_lock_key("c", std::string("ab")),
      debounce_lock_key("k", std::string("ns")), debounce_lock_key("ns", std::string("k"))};
  EXPECT_EQ(std::set<std::int64_t>(std::begin(keys), std::end(keys)).size(), std::size(keys));
  EXPECT_EQ(debounce_lock_key("k", std::string("ns")), debounce_lock_key("k", std::string("ns")));
}

TEST(JobsRules, ListingSourceByStatus) {
  // Statuses 2 to 5 are looked up in the archive, and without a status filter both sources are
  // needed. Codes outside the known range go to the live table, which agrees with such rows being
  // read as Pending.
  const std::pair<std::optional<std::int32_t>, ListingSource> cases[] = {
      {std::nullopt, ListingSource::Both}, {0, ListingSource::Live},     {1, ListingSource::Live},
      {2, ListingSource::Archived},        {3, ListingSource::Archived}, {4, ListingSource::Archived},
      {5, ListingSource::Archived},        {6, ListingSource::Live},     {-1, ListingSource::Live}};
  // The -99 only labels a failure of the case without a status; it is never passed to
  // listing_source.
  for (const auto& [status, want] : cases) EXPECT_EQ(listing_source(status), want) << status.value_or(-99);
}

TEST(JobsRules, RowCountConclusions) {
  // These helpers turn the number of affected rows into a verdict. The first three answer with a
  // plain bool, since zero rows is an ordinary outcome there. sleep_moved and job_changed return
  // an error naming the job instead: a lost claim for the former, a job not found for the latter.
  EXPECT_TRUE(claimed(1));
  EXPECT_FALSE(claimed(0));
  EXPECT_TRUE(requeued(1));
  EXPECT_FALSE(requeued(0));
  EXPECT_TRUE(cancel_flagged(1));
  EXPECT_FALSE(cancel_flagged(0));
  EXPECT_TRUE(sleep_moved(1, "j").has_value());
  auto lost = sleep_moved(0, "j");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "execution claim lost for job j");
  EXPECT_TRUE(job_changed(1, "j").has_value());
  auto gone = job_changed(0, "j");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "job not found: j");
}

}  // namespace
}  // namespace kestal::statements
