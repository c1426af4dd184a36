// The enqueue and lookup forms that Redis serves, through the Storage seam on
// every backend; where the backends answer differently the tables say so.
// Which dependencies an enqueue accepts, and what a batch reads back, are in
// job_store_enqueue_test.cpp.
#include <gtest/gtest.h>

#include <set>

#include "enqueue_fixtures.hpp"
#include "job_store_fixtures.hpp"

namespace kestal {
namespace {

using testing::request;

constexpr std::string_view kRefused = testing::kDependencyRefused;

// Parameterised over the storage backends, so a test body here has to hold for each of them. Where
// a refusal may differ, the body asks the fixture, as with unique_refusal_kind(), instead of
// naming one error kind.
class SeamEnqueueTest : public testing::EnqueueSeamTest {};

// The Job returned by insert_job is the reference: get_job must give back an equal one, so a field
// lost or altered on its way through the store fails the comparison. That is why priority,
// metadata, notes, schedule and debounce key are all set.
TEST_P(SeamEnqueueTest, InsertedJobReadsBackWholeWithinItsNamespace) {
  NewJob r = request("q", "n");
  r.priority = 4;
  r.metadata = R"({"a":1})";
  r.notes = R"({"topic":"t","subscription":"s"})";
  r.scheduled_at = 123;
  r.debounce_key = "d";
  auto job = storage().insert_job(r);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_FALSE(job->has_deps);

  struct Case {
    const char* name;
    std::optional<std::string> ns;
    bool visible;
  };
  // A namespace that does not match is no error. get_job succeeds with an empty optional, hence
  // the two checks: first the Result, then whether it holds a job.
  for (const Case& c : {Case{"no namespace sees every job", std::nullopt, true},
                        Case{"its namespace", "n", true},
                        Case{"another namespace", "m", false}}) {
    SCOPED_TRACE(c.name);
    auto got = storage().get_job(job->id, c.ns);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->has_value(), c.visible);
    if (c.visible) {
      EXPECT_EQ(**got, *job);
    }
  }
  auto plain = storage().insert_job(request("q"));
  ASSERT_TRUE(plain) << plain.error().message();
  auto hidden = storage().get_job(plain->id, "n");
  ASSERT_TRUE(hidden) << hidden.error().message();
  EXPECT_FALSE(*hidden) << "a job without a namespace is not seen from one";
  auto missing = storage().get_job("no-such-job", std::nullopt);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing);
}

// The namespace filter applies to an archived job as it does to a live one: "n" finds it, "m" gets
// an empty optional.
TEST_P(SeamEnqueueTest, ArchivedJobIsFoundAfterTheLiveOne) {
  Job done = seed_job(1000, JobStatus::Complete);
  done.namespace_ = "n";
  seed_archived(done);
  auto got = storage().get_job(done.id, "n");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->status, JobStatus::Complete);
  auto other = storage().get_job(done.id, "m");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(*other);
}

TEST_P(SeamEnqueueTest, BatchWhoseThirdRequestIsRefusedWritesNone) {
  std::vector<NewJob> batch(5, request("q"));
  // Two acceptable requests come before the refused one, so a backend that wrote jobs as it went
  // would leave two pending here instead of 0.
  batch[2].depends_on = {"no-such-job"};
  auto r = storage().enqueue_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRefused);
  EXPECT_EQ(pending_count(), 0);
}

TEST_P(SeamEnqueueTest, UniqueKeysHoldOneActiveJobPerKey) {
  NewJob holder = request("q");
  holder.unique_key = "taken";
  ASSERT_TRUE(storage().insert_job(holder));

  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> keys;  // (key, ns)
    bool accepted;
  };
  // The cases share one store and run in order. The refused ones add nothing; the third stores
  // "taken" under "n", the fourth three more, so the pending count goes 1, 1, 1, 2, 5. In the
  // first case the request without a key comes first and would remain if the batch were not undone
  // as a whole.
  const std::vector<Case> cases = {
      {"a key held by an active job", {{std::nullopt, std::nullopt}, {"taken", std::nullopt}}, false},
      {"one key twice in the batch", {{"twice", std::nullopt}, {"twice", std::nullopt}}, false},
      {"the held key in another namespace", {{"taken", "n"}}, true},
      {"distinct free keys", {{"a", std::nullopt}, {"b", std::nullopt}, {"a", "n"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<NewJob> batch;
    for (const auto& [key, ns] : c.keys) {
      NewJob r = request("bulk", ns);
      r.unique_key = key;
      batch.push_back(r);
    }
    // Taken anew for each case, because accepted batches raise the count for those that follow.
    const std::int64_t before = pending_count();
    auto got = storage().enqueue_batch(batch);
    if (c.accepted) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(pending_count(), before + std::ssize(batch));
    } else {
      ASSERT_FALSE(got) << "stored a second active job for one unique key";
      EXPECT_EQ(got.error().kind(), unique_refusal_kind()) << got.error().message();
      EXPECT_EQ(pending_count(), before);
    }
  }
  // The holder is still active, so the same request must now be refused on the single path too.
  auto again = storage().insert_job(holder);
  ASSERT_FALSE(again) << "a single enqueue took a held key";
  EXPECT_EQ(again.error().kind(), unique_refusal_kind()) << again.error().message();
}

TEST_P(SeamEnqueueTest, LargeBatchIsStoredWhole) {
  // More jobs than one Redis script call takes, so the chunks meet.
  std::vector<NewJob> batch(1203, request("bulk"));
  auto ok = storage().enqueue_batch(batch);
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), batch.size());
  EXPECT_EQ(pending_count(), std::ssize(batch));
  const auto ids = testing::ids_of(*ok);
  // As many distinct ids as requests: no id is repeated, neither within a chunk nor across two.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), batch.size());
  // Reads back the job at the very end of the batch, which a lost final chunk would leave out.
  auto last = must_get(ids.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->queue, "bulk");
}

KESTAL_ALL_BACKENDS(SeamEnqueueTest);

}  // namespace
}  // namespace kestal
