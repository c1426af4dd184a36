// The error history of jobs on both SQL backends: recording failed attempts,
// reading them back, and the namespace check on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assert_ok.hpp"
#include "job_factory.hpp"
#include "kestal/storage/sql_common/job_errors.hpp"
#include "storage_fixtures.hpp"

namespace kestal::storage::sql_common {
namespace {

using kestal::testing::count_rows;
using kestal::testing::make_job;
using kestal::testing::put_archived;
using kestal::testing::put_live;

using kestal::testing::kNow;

class QsJobErrors : public kestal::testing::ConnDialectTest {
 protected:
  std::vector<JobError> errors(const std::string& job_id, const std::optional<std::string>& ns = std::nullopt,
                               std::int64_t limit = kMaxHistoryRowsPerRead) {
    auto got = get_job_errors(sc(), job_id, ns, limit);
    EXPECT_OK(got);
    return got ? *got : std::vector<JobError>{};
  }
};

TEST_P(QsJobErrors, RecordsEveryAttemptInAttemptOrder) {
  const std::string text = "boom: 'quoted' \"double\" \\ 100% _x_\nline 2 \xc3\xa9";
  struct Attempt {
    std::int32_t attempt;
    std::string error;
    std::int64_t at;
  };
  const Attempt recorded[] = {{2, "third", kNow + 2}, {0, text, kNow}, {1, "second a", kNow + 1},
                              {1, "second b", kNow + 3}, {-1, "odd", kNow + 4}};
  for (const auto& a : recorded) ASSERT_OK(record_job_error(sc(), "job-1", a.attempt, a.error, std::nullopt, a.at));
  ASSERT_OK(record_job_error(sc(), "job-2", 0, "other job", std::nullopt, kNow));

  auto got = errors("job-1");
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::int32_t> attempts;
  for (const auto& e : got) {
    attempts.push_back(e.attempt);
    EXPECT_EQ(e.job_id, "job-1");
    EXPECT_EQ(e.id.size(), 36u);
  }
  EXPECT_EQ(attempts, (std::vector<std::int32_t>{-1, 0, 1, 1, 2}));
  EXPECT_EQ(got[1].error, text);  // stored unchanged
  EXPECT_EQ(got[1].failed_at, kNow);
  EXPECT_EQ(got[4].error, "third");
  EXPECT_EQ(got[4].failed_at, kNow + 2);
  // Two failures of one attempt are two rows, side by side in either order.
  std::vector<std::string> second = {got[2].error, got[3].error};
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"second a", "second b"}));
  EXPECT_NE(got[2].id, got[3].id);

  EXPECT_TRUE(errors("job-without-errors").empty());
  EXPECT_EQ(errors("job-2").size(), 1u);
}

// Ids made one after the other increase as text, so a listing by id follows
// the order of recording.
TEST_P(QsJobErrors, IdsIncreaseInRecordingOrder) {
  for (int i = 0; i < 20; ++i) ASSERT_OK(record_job_error(sc(), "j", i, "e", std::nullopt, kNow));
  auto got = errors("j");
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].id, got[i].id) << i;
}

// With a namespace the job must be found in it, live or archived; otherwise
// nothing is written or read and the call still succeeds. Without one there is
// no check at all.
TEST_P(QsJobErrors, NamespaceDecidesWhetherRowsAreWrittenAndRead) {
  Job live = make_job(JobStatus::Running, std::string("team"));
  Job archived = make_job(JobStatus::Failed, std::string("team"));
  archived.completed_at = 2000;
  Job bare = make_job(JobStatus::Pending);
  ASSERT_OK(put_live(sc(), live));
  ASSERT_OK(put_archived(sc(), archived));
  ASSERT_OK(put_live(sc(), bare));

  struct Case {
    const char* what;
    std::string job_id;
    std::optional<std::string> ns;
    bool applies;
  };
  const Case cases[] = {
      {"live job, its namespace", live.id, "team", true},
      {"live job, another namespace", live.id, "other", false},
      {"live job, namespace differs in case", live.id, "Team", false},
      {"live job, no namespace", live.id, std::nullopt, true},
      {"archived job, its namespace", archived.id, "team", true},
      {"archived job, another namespace", archived.id, "other", false},
      {"job without namespace, asked with one", bare.id, "team", false},
      {"job without namespace, no namespace", bare.id, std::nullopt, true},
      {"unknown job, a namespace", "no-such-job", "team", false},
      {"unknown job, no namespace", "no-such-job", std::nullopt, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto before = count_rows(sc(), "job_errors");
    ASSERT_OK(record_job_error(sc(), k.job_id, 1, k.what, k.ns, kNow));
    EXPECT_EQ(count_rows(sc(), "job_errors"), before + (k.applies ? 1 : 0));

    // Read with the same namespace after a row surely exists.
    ASSERT_OK(record_job_error(sc(), k.job_id, 1, "unchecked", std::nullopt, kNow));
    auto got = errors(k.job_id, k.ns);
    EXPECT_EQ(got.empty(), !k.applies);
    ASSERT_OK(sc().execute(sql::Statement{"DELETE FROM job_errors", {}, false}));
  }
}

TEST_P(QsJobErrors, ListingIsBounded) {
  for (int i = 0; i < 3; ++i) ASSERT_OK(record_job_error(sc(), "j", i, "e", std::nullopt, kNow));
  struct Case {
    std::int64_t limit;
    std::vector<std::int32_t> attempts;
  };
  const Case cases[] = {{-5, {}}, {0, {}}, {2, {0, 1}}, {3, {0, 1, 2}}, {INT64_MAX, {0, 1, 2}}};
  for (const auto& k : cases) {
    SCOPED_TRACE("limit " + std::to_string(k.limit));
    std::vector<std::int32_t> attempts;
    for (const auto& e : errors("j", std::nullopt, k.limit)) attempts.push_back(e.attempt);
    EXPECT_EQ(attempts, k.attempts);
  }
}

// A failed lookup is returned as it is, and nothing is written.
TEST_P(QsJobErrors, FailuresAreReturned) {
  Job j = make_job(JobStatus::Running, std::string("team"));
  ASSERT_OK(put_live(sc(), j));
  ASSERT_OK(sc().execute(sql::Statement{"DROP TABLE archived_jobs", {}, false}));
  auto rec = record_job_error(sc(), "gone", 1, "e", std::string("team"), kNow);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().kind(), CoreError::Kind::Storage);
  EXPECT_EQ(count_rows(sc(), "job_errors"), 0);
  auto get = get_job_errors(sc(), "gone", std::string("team"));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind(), CoreError::Kind::Storage);

  ASSERT_OK(sc().execute(sql::Statement{"DROP TABLE job_errors", {}, false}));
  auto no_table = record_job_error(sc(), j.id, 1, "e", std::nullopt, kNow);
  ASSERT_FALSE(no_table);
  EXPECT_EQ(no_table.error().kind(), CoreError::Kind::Storage);
}

KESTAL_BOTH_DIALECTS(QsJobErrors);

}  // namespace
}  // namespace kestal::storage::sql_common
