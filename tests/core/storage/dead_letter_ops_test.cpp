// Dead letters through the Storage seam: what an entry keeps of its job, the
// metadata a retry builds from it, and the guards of retry and delete.
#include <gtest/gtest.h>

#include <thread>

#include "assert_ok.hpp"
#include "attempt_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/rules/fanout.hpp"
#include "kestal/rules/topic.hpp"

namespace kestal {
namespace {

using testing::count_rows;
using testing::make_job;

// Members holding numbers as callers write them, beyond what a double or a
// 64-bit integer holds, in key order: a rewrite must keep every digit.
const std::string kNumbers = R"("big":123456789012345678901234567890,"fraction":0.12345678901234567890123456789,)"
                             R"("huge":1e400,"id":340282366920938463463374607431768211455,"long":)" +
                             std::string(400, '7') +
                             R"(,"minus":-1e400,"negative_zero":-0,"over_u64":18446744073709551616,"small":1e-400)";

// TEST_P runs each test below once per backend, so assertions that look at table rows stand behind
// is_sql(), while the rest goes through storage() alone.
class DeadLetterOpsTest : public testing::AttemptTest {
 protected:
  // Moves a running job with this metadata to the dead letters; its entry.
  DeadJobEntry dead(std::optional<std::string> metadata, std::optional<std::string> marker = std::nullopt,
                    std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(JobStatus::Pending, std::move(ns));
    j.metadata = std::move(metadata);
    Attempt a = running(j);
    // The marker doubles as the shed flag: passing one makes the entry a shed one, and passing
    // none makes it an ordinary failure.
    auto moved = storage().move_to_dead_letter(j, "final", marker, marker.has_value(), a);
    EXPECT_TRUE(moved) << moved.error().message();
    // The entry is fetched through the listing and matched by original_job_id, because entries of
    // other jobs with the same task name may be present. Coming from a listing, it has an empty
    // payload.
    auto page = storage().dead_letters_by_task(j.task_name, 1000, 0, std::nullopt);
    EXPECT_TRUE(page);
    for (auto& e : *page)
      if (e.original_job_id == j.id) return e;
    // The ASSERT macros need a void function, so a missing entry is recorded as a failure and the
    // caller goes on with a default entry whose id is empty.
    ADD_FAILURE() << "no entry for " << j.id;
    return {};
  }
};

// One row of the retry table. With a marker the entry is shed, and want must still derive from
// metadata, not from the marker.
struct RetryCase {
  std::string name;
  std::optional<std::string> metadata;  // the failed job's
  std::optional<std::string> marker;    // a shed job's reasons
  std::string want;                     // "@ID" stands for the failed job's id
};

// Each case sends a job through a dead letter and a retry, then compares the new job's metadata as
// exact text. Keys come out sorted by byte, and an underscore sorts before lowercase letters, so
// the two keys set by the retry precede a, b, k, n and x.
TEST_P(DeadLetterOpsTest, RetryMetadataTable) {
  // The new count is the old one plus one: 2 becomes 3 in second_round. A count that is a
  // fraction, a string or beyond a signed 64-bit integer (9223372036854775808 is one past its
  // maximum) reads as 0, so the retry writes 1. An empty origin counts as absent and gives way to
  // the failed job's id. Metadata that is no JSON object is dropped whole.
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
      {"numbers_beyond_a_double", "{" + kNumbers + R"(,"word":"kept"})", {},
       R"({"__dlq_retry_count":1,"__origin_job_id":"@ID",)" + kNumbers + R"(,"word":"kept"})"},
      {"count_and_origin_beside_huge_numbers", R"({"n":-1e400,"__dlq_retry_count":2,"__origin_job_id":"root"})", {},
       R"({"__dlq_retry_count":3,"__origin_job_id":"root","n":-1e400})"},
      {"count_beyond_64_bits", R"({"__dlq_retry_count":9223372036854775808,"x":1})", {},
       R"({"__dlq_retry_count":1,"__origin_job_id":"@ID","x":1})"},
      {"shed_keeps_the_job_numbers", R"({"n":1e400})", R"({"shed":"codel"})",
       R"({"__dlq_retry_count":1,"__origin_job_id":"@ID","n":1e400})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeadJobEntry e = dead(c.metadata, c.marker);
    // The marker takes the metadata slot of the entry, so the retry has to find the job's own
    // metadata elsewhere. The shed cases prove it: their expected text has no "shed" key.
    if (c.marker) {
      EXPECT_EQ(e.metadata, c.marker) << "the shed reasons stand in the entry's metadata";
    }
    auto id = storage().retry_dead(e.id, std::nullopt);
    ASSERT_TRUE(id) << id.error().message();
    auto job = find(*id);
    ASSERT_TRUE(job);
    // The retried job starts afresh: neither the attempts used by the failed job nor its error
    // "final" may carry over.
    EXPECT_EQ(job->status, JobStatus::Pending);
    EXPECT_EQ(job->retry_count, 0);
    EXPECT_EQ(job->error, std::nullopt);
    std::string want = c.want;
    // The failed job's id is made at run time, so it is filled in here. Three is the length of
    // "@ID"; a case that keeps the origin "root" has no placeholder and stays as it is.
    if (auto at = want.find("@ID"); at != std::string::npos) want.replace(at, 3, e.original_job_id);
    EXPECT_EQ(job->metadata, want);
    EXPECT_NE(*id, e.original_job_id);
  }
}

// Follows one namespaced job into the dead letters, through a refused retry, an accepted one and a
// repeated one. The order matters: the refused retry must leave the entry in place for the
// accepted one, which then uses it up.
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
  // Two separate counts: retry_count belongs to the attempts of this job, while dlq_retry_count is
  // read from its metadata and counts the rounds through the dead letters.
  EXPECT_EQ(e.retry_count, 2);
  EXPECT_EQ(e.dlq_retry_count, 4);
  EXPECT_EQ(e.origin_job_id, "first");
  EXPECT_TRUE(e.payload.empty()) << "listings leave the payload out";
  // The routing is kept in columns of the dead_letter table, so it is checked with a query.
  if (is_sql()) {
    EXPECT_EQ(count_rows(db(), "dead_letter", "topic = 't' AND subscription_name = 's'"), 1);
  }
  auto archived = find(j.id);
  EXPECT_EQ(archived->status, JobStatus::Dead);
  EXPECT_EQ(archived->error, "gave up");

  // A wrong namespace gets the same answer as an unknown entry, and the message names the entry's
  // id, not the job's.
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
  // The accepted retry removed the entry, so a second one finds nothing to retry and cannot make a
  // duplicate job.
  auto again = storage().retry_dead(e.id, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
}

// A publish's notes and metadata go through the fan-out (notes rewritten with
// the routing keys), a dead letter and its retry (metadata rewritten with the
// count and origin): their numbers come back as written, and the routing and
// count beside them are still read.
TEST_P(DeadLetterOpsTest, NumbersSurviveAFanOutADeadLetterAndItsRetry) {
  // Both enqueue paths must keep the digits. The rounds share one storage, so each has its own
  // topic to keep its backlog counts apart.
  for (const bool unique : {false, true}) {
    SCOPED_TRACE(unique ? "unique batch" : "plain batch");
    const std::string topic = unique ? "t-unique" : "t-plain";
    SubEntry sub;
    sub.topic = topic;
    sub.subscription_name = "s";
    sub.task_name = "task";
    sub.queue = "default";
    sub.active = true;
    sub.durable = true;
    ASSERT_OK(storage().register_subscription(sub));
    auto listed = storage().list_active_subscriptions(topic);
    ASSERT_OK(listed);
    const std::vector<Subscription> subs = subscription_row_is_log(*std::move(listed));
    ASSERT_EQ(subs.size(), 1u);

    PublishValues p;
    p.topic = topic;
    p.payload = Bytes{1};
    p.metadata = R"({"__dlq_retry_count":4,)" + kNumbers + "}";
    // The caller's own "topic" must lose to the subscription's: "spoofed" may not reach the stored
    // notes.
    p.notes = R"({"topic":"spoofed",)" + kNumbers + "}";
    if (unique) p.idempotency_key = "k";
    p.scheduled_at = now_ms();
    p.default_timeout_ms = 60000;
    const std::vector<NewJob> batch{subscription_job(p, subs[0])};
    auto made = unique ? storage().enqueue_unique_batch(batch) : storage().enqueue_batch(batch);
    ASSERT_OK(made);
    ASSERT_EQ(made->size(), 1u);
    // Key order again: "small" sorts before "subscription", and that before "topic", so the two
    // routing keys follow the whole of kNumbers.
    const std::string want_notes = "{" + kNumbers + R"(,"subscription":"s","topic":")" + topic + R"("})";
    auto stored = find((*made)[0].id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->notes, want_notes);
    EXPECT_EQ(stored->metadata, p.metadata) << "the fan-out copies the metadata as given";
    // The member pointer selects which count to read. A failed call or an unlisted topic gives -1,
    // which cannot be mistaken for a real count of 0.
    auto backlog = [&](std::int64_t SubscriptionBacklog::*count) -> std::int64_t {
      auto all = storage().topic_backlog_stats();
      EXPECT_TRUE(all) << all.error().message();
      if (all)
        for (const auto& b : *all)
          if (b.topic == topic) return b.*count;
      return -1;
    };
    EXPECT_EQ(backlog(&SubscriptionBacklog::pending), 1) << "the routing is read beside the numbers";

    auto claimed = storage().dequeue(std::vector<std::string>{"default"}, now_ms(), std::nullopt, {});
    ASSERT_OK(claimed);
    ASSERT_TRUE(*claimed);
    Job job = **claimed;
    // The dequeue takes from the shared "default" queue, so this holds only while no job of an
    // earlier round is waiting there.
    ASSERT_EQ(job.id, stored->id);
    auto epoch = storage().claim_execution(job.id, "w1");
    ASSERT_OK(epoch);
    ASSERT_TRUE(*epoch);
    // The move is made as the attempt that holds the claim: the same owner "w1", the job's
    // retry_count and the epoch just returned by claim_execution.
    ASSERT_OK(storage().move_to_dead_letter(job, "final", std::nullopt, false,
                                            Attempt{"w1", job.retry_count, **epoch}));
    auto page = storage().dead_letters_by_task("task", 10, 0, std::nullopt);
    ASSERT_OK(page);
    // One entry even in the second round, since the first round's retry removed its own.
    ASSERT_EQ(page->size(), 1u);
    const DeadJobEntry entry = (*page)[0];
    EXPECT_EQ(entry.dlq_retry_count, 4) << "the count is read beside the numbers";
    EXPECT_EQ(entry.notes, want_notes);
    EXPECT_EQ(backlog(&SubscriptionBacklog::dead), 1) << "the entry keeps the routing of its notes";

    auto retried_id = storage().retry_dead(entry.id, std::nullopt);
    ASSERT_OK(retried_id);
    auto retried = find(*retried_id);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->notes, want_notes);
    // The count goes from 4 to 5. The metadata named no origin, so the dead job's id becomes the
    // origin.
    EXPECT_EQ(retried->metadata,
              R"({"__dlq_retry_count":5,"__origin_job_id":")" + job.id + R"(",)" + kNumbers + "}");
    EXPECT_EQ(backlog(&SubscriptionBacklog::pending), 1);
    EXPECT_EQ(backlog(&SubscriptionBacklog::dead), 0);
    // Takes the retried job out of "default"; otherwise the next round could dequeue it in place
    // of its own job.
    ASSERT_OK(storage().cancel_job(*retried_id, std::nullopt));
  }
}

// Two storage handles retry the same entry at once, and the removal of the entry decides the
// winner.
TEST_P(DeadLetterOpsTest, ConcurrentRetriesMakeOneJob) {
  DeadJobEntry e = dead(std::nullopt);
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  // Each thread writes just its own result, and both are read after join(), so the results need no
  // lock.
  Result<std::string> a = std::string(), b = std::string();
  std::thread t([&] { a = (*other)->retry_dead(e.id, std::nullopt); });
  b = storage().retry_dead(e.id, std::nullopt);
  t.join();
  EXPECT_NE(a.has_value(), b.has_value()) << "exactly one retry wins";
  auto made = find(a ? *a : *b);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, JobStatus::Pending);
  if (is_sql()) {
    // The failed job has left this table for the archive, so the one row is the winner's new job.
    EXPECT_EQ(count_rows(db(), "jobs", "task_name = 'task'"), 1);
  }
  EXPECT_EQ(dead_entries(), 0);
}

// Three entries set up the selection: a has a namespace and is deleted first, b is the one
// candidate for auto-retry, and shed stays behind to be passed over.
TEST_P(DeadLetterOpsTest, DeleteListAndAutoRetrySelection) {
  DeadJobEntry a = dead(std::nullopt, std::nullopt, std::string("n1"));
  DeadJobEntry b = dead(std::nullopt);
  DeadJobEntry shed = dead(std::nullopt, std::string(R"({"shed":"codel"})"));
  // Unlike a retry, a delete that matches nothing is no error: the call succeeds and returns
  // false.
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
  // An empty queue list selects nothing; it does not stand for all queues.
  auto none = storage().dead_letters_for_auto_retry(b.failed_at, 1, std::nullopt, {}, 50);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto empty = storage().dead_letters_after(0, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto first = storage().dead_letters_after(1, std::nullopt, std::nullopt);
  ASSERT_TRUE(first && first->size() == 1);
  // b and shed may have failed in the same millisecond, so the cursor carries the id beside
  // failed_at to tell them apart. With a deleted, one entry follows the first.
  auto rest = storage().dead_letters_after(10, KeysetCursor{(*first)[0].failed_at, (*first)[0].id}, std::nullopt);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 1u);
  EXPECT_NE((*rest)[0].id, (*first)[0].id);

  auto purged = storage().purge_dead_by_task("task");
  ASSERT_TRUE(purged);
  // b and shed: the purge by task takes shed entries too.
  EXPECT_EQ(*purged, 2u);
  (void)shed;
}

// TEST_P only defines the tests; this instantiation is what makes them run.
KESTAL_ALL_BACKENDS(DeadLetterOpsTest);

}  // namespace
}  // namespace kestal
