// Dead letters through the Storage seam: what an entry keeps of its job, the
// metadata a retry builds from it, and the guards of retry and delete.
#include <gtest/gtest.h>

#include <thread>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"

namespace kestal {
namespace {

using testing::count_rows;
using testing::make_job;

class DeadLetterOpsTest : public testing::AttemptTest {
 protected:
  // Moves a running job with this metadata to the dead letters; its entry.
  DeadJobEntry dead(std::optional<std::string> metadata, std::optional<std::string> marker = std::nullopt,
                    std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(JobStatus::Pending, std::move(ns));
    j.metadata = std::move(metadata);
    Attempt a = running(j);
    auto moved = storage().move_to_dead_letter(j, "final", marker, marker.has_value(), a);
    EXPECT_TRUE(moved) << moved.error().message();
    auto page = storage().dead_letters_by_task(j.task_name, 1000, 0, std::nullopt);
    EXPECT_TRUE(page);
    for (auto& e : *page)
      if (e.original_job_id == j.id) return e;
    ADD_FAILURE() << "no entry for " << j.id;
    return {};
  }
};

struct RetryCase {
  std::string name;
  std::optional<std::string> metadata;  // the failed job's
  std::optional<std::string> marker;    // a shed job's reasons
  std::string want;                     // "@ID" stands for the failed job's id
};

TEST_P(DeadLetterOpsTest, RetryMetadataTable) {
  const std::vector<RetryCase> cases = {
      {"plain_object_sorted", R"({"b":1,"a":2})", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID","a":2,"b":1})"},
      {"no_metadata", {}, {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"not_json", "not json", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"not_an_object", "[1,2]", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"second_round", R"({"__dlq_retry_count":2,"__origin_job_id":"root","x":true})", {},
       R"({"__dlq_retry_count":3,"__origin_job_id":"root","x":true})"},
      {"fraction_count", R"({"__dlq_retry_count":2.5})", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"string_count", R"({"__dlq_retry_count":"2"})", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"empty_origin", R"({"__origin_job_id":""})", {}, R"({"__dlq_retry_count":1,"__origin_job_id":"@ID"})"},
      {"shed_uses_job_metadata", R"({"k":"v"})", R"({"shed":"rate_limit"})",
       R"({"__dlq_retry_count":1,"__origin_job_id":"@ID","k":"v"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadJobEntry e = dead(c.metadata, c.marker);
    if (c.marker) {
      EXPECT_EQ(e.metadata, c.marker) << "the shed reasons stand in the entry's metadata";
    }
    auto id = storage().retry_dead(e.id, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    auto job = find(*id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(job->retry_count, 0);
    EXPECT_EQ(job->error, std::nullopt);
    std::string want = c.want;
    if (auto at = want.find("@ID"); at != std::string::npos) want.replace(at, 3, e.original_job_id);
    EXPECT_EQ(job->metadata, want);
    EXPECT_NE(*id, e.original_job_id);
  }
}

TEST_P(DeadLetterOpsTest, EntryKeepsTheJobAndRoutingFromItsNotes) {
  Job j = make_job(JobStatus::Pending, std::string("ns"));
  j.metadata = R"({"__dlq_retry_count":4,"__origin_job_id":"first"})";
  j.notes = R"({"topic":"t","subscription":"s"})";
  Attempt a = running(j);
  ASSERT_OK(storage().move_to_dead_letter(j, "gave up", std::nullopt, false, a));
  auto page = storage().dead_letters(10, 0, std::string("ns"));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  const auto& e = (*page)[0];
  EXPECT_EQ(e.original_job_id, j.id);
  EXPECT_EQ(e.error, "gave up");
  EXPECT_EQ(e.retry_count, 2);
  EXPECT_EQ(e.dlq_retry_count, 4);
  EXPECT_EQ(e.origin_job_id, "first");
  EXPECT_TRUE(e.payload.empty()) << "listings leave the payload out";
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "dead_letter", "topic = 't' AND subscription_name = 's'"), 1);
  }
  auto archived = find(j.id);
  EXPECT_EQ(archived->status, JobStatus::Dead);
  EXPECT_EQ(archived->error, "gave up");

  auto other_ns = storage().retry_dead(e.id, std::string("other"));
  ASSERT_FALSE(other_ns);
  EXPECT_EQ(other_ns.error().message(), "job not found: " + e.id);
  auto id = storage().retry_dead(e.id, std::string("ns"));
  ASSERT_TRUE(id) << id.error().message();
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "jobs", "id = '" + *id + "' AND topic = 't' AND subscription_name = 's'"), 1);
  }
  auto retried = find(*id);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->notes, j.notes) << "the retry keeps the routing of its job";
  auto again = storage().retry_dead(e.id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
}

TEST_P(DeadLetterOpsTest, ConcurrentRetriesMakeOneJob) {
  DeadJobEntry e = dead(std::nullopt);
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  Result<std::string> a = std::string(), b = std::string();
  std::thread t([&] { a = (*other)->retry_dead(e.id, std::nullopt); });
  b = storage().retry_dead(e.id, std::nullopt);
  t.join();
  EXPECT_NE(a.has_value(), b.has_value()) << "exactly one retry wins";
  auto made = find(a ? *a : *b);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, JobStatus::Pending);
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "jobs", "task_name = 'task'"), 1);
  }
  EXPECT_EQ(dead_entries(), 0);
}

TEST_P(DeadLetterOpsTest, DeleteListAndAutoRetrySelection) {
  DeadJobEntry a = dead(std::nullopt, std::nullopt, std::string("n1"));
  DeadJobEntry b = dead(std::nullopt);
  DeadJobEntry shed = dead(std::nullopt, std::string(R"({"shed":"codel"})"));
  auto wrong = storage().delete_dead(a.id, std::string("n2"));
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(*wrong);
  auto gone = storage().delete_dead(a.id, std::string("n1"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);

  const std::vector<std::string> queues{"default"};
  auto picks = storage().dead_letters_for_auto_retry(b.failed_at, 1, std::nullopt, queues, 50);
  ASSERT_TRUE(picks);
  ASSERT_EQ(picks->size(), 1u) << "not shed, no namespace, failed at or before the cutoff";
  EXPECT_EQ((*picks)[0].id, b.id);
  auto before = storage().dead_letters_for_auto_retry(b.failed_at - 1, 1, std::nullopt, queues, 50);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty() || (*before)[0].failed_at < b.failed_at);
  auto none = storage().dead_letters_for_auto_retry(b.failed_at, 1, std::nullopt, {}, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto empty = storage().dead_letters_after(0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto first = storage().dead_letters_after(1, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && first->size() == 1);
  auto rest = storage().dead_letters_after(10, KeysetCursor{(*first)[0].failed_at, (*first)[0].id}, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
  EXPECT_NE((*rest)[0].id, (*first)[0].id);

  auto purged = storage().purge_dead_by_task("task");
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 2u);
  (void)shed;
}

KESTAL_ALL_BACKENDS(DeadLetterOpsTest);

}  // namespace
}  // namespace kestal
