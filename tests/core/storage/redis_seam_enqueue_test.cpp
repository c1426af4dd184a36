// The enqueue and lookup forms that Redis serves, through the Storage seam on
// every backend; where the backends answer differently the tables say so.
#include <gtest/gtest.h>

#include <set>

#include "job_store_fixtures.hpp"

namespace kestal {
namespace {

using testing::Backend;
using testing::JobStoreTest;
using testing::request;

constexpr std::string_view kRefused = "dependency not found: dependency not found or already dead/cancelled";

class SeamEnqueueTest : public JobStoreTest {
 protected:
  // Pending jobs stored: statistics on SQL, the Pending status set on Redis
  // (which has no statistics yet).
  std::int64_t pending_count() {
    if (auto* space = redis_space())
      return space->raw().integer({"SCARD", storage::redis::Keys(space->prefix()).status_set(JobStatus::Pending)});
    auto s = storage().stats(std::nullopt);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->pending : -1;
  }
  // The kind a refused unique key is reported with: the SQL backends report
  // the unique index's violation, Redis its script's refusal.
  CoreError::Kind unique_refusal_kind() const {
    return is_redis() ? CoreError::Kind::Redis : CoreError::Kind::Storage;
  }
};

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

struct DependencyCase {
  const char* name;
  JobStatus status;
  bool archived;
  std::optional<std::string> dep_ns;
  std::optional<std::string> job_ns;
  bool accepted;
};

TEST_P(SeamEnqueueTest, DependencyAcceptAndRefuse) {
  const std::vector<DependencyCase> cases = {
      {"live pending", JobStatus::Pending, false, std::nullopt, std::nullopt, true},
      {"live running", JobStatus::Running, false, std::nullopt, std::nullopt, true},
      {"live failed", JobStatus::Failed, false, std::nullopt, std::nullopt, true},
      {"live dead", JobStatus::Dead, false, std::nullopt, std::nullopt, false},
      {"live cancelled", JobStatus::Cancelled, false, std::nullopt, std::nullopt, false},
      {"archived complete", JobStatus::Complete, true, std::nullopt, std::nullopt, true},
      {"archived failed", JobStatus::Failed, true, std::nullopt, std::nullopt, false},
      {"archived dead", JobStatus::Dead, true, std::nullopt, std::nullopt, false},
      {"archived cancelled", JobStatus::Cancelled, true, std::nullopt, std::nullopt, false},
      {"same namespace", JobStatus::Pending, false, "n", "n", true},
      {"archived same namespace", JobStatus::Complete, true, "n", "n", true},
      {"archived other namespace", JobStatus::Complete, true, "n", "m", false},
      {"other namespace", JobStatus::Pending, false, "n", "m", false},
      {"namespaced dependency, job without", JobStatus::Pending, false, "n", std::nullopt, false},
      {"dependency without namespace, job with", JobStatus::Pending, false, std::nullopt, "n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job dep = seed_job(1000, c.status);
    dep.namespace_ = c.dep_ns;
    if (c.archived)
      seed_archived(dep);
    else
      seed_live(dep);
    NewJob r = request("q", c.job_ns);
    r.depends_on = {dep.id};
    const std::int64_t before = pending_count();
    auto single = storage().insert_job(r);
    auto batch = storage().enqueue_batch(std::vector<NewJob>{request("q", c.job_ns), r});
    if (c.accepted) {
      ASSERT_TRUE(single) << single.error().message();
      EXPECT_TRUE(single->has_deps);
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_FALSE((*batch)[0].has_deps);
      EXPECT_TRUE((*batch)[1].has_deps);
      EXPECT_EQ(pending_count(), before + 3);
    } else {
      for (const auto* err : {single ? nullptr : &single.error(), batch ? nullptr : &batch.error()}) {
        ASSERT_NE(err, nullptr) << "accepted a refused dependency";
        EXPECT_EQ(err->kind(), CoreError::Kind::DependencyNotFound);
        EXPECT_EQ(err->message(), kRefused);
      }
      EXPECT_EQ(pending_count(), before) << "a refused enqueue wrote something";
    }
  }
}

TEST_P(SeamEnqueueTest, BatchKeepsOrderAndReadsBackWhole) {
  auto none = storage().enqueue_batch(std::vector<NewJob>{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto first = storage().insert_job(request("q"));
  ASSERT_TRUE(first) << first.error().message();
  std::vector<NewJob> batch(3, request("q"));
  batch[0].depends_on = {first->id};
  batch[1].notes = R"({"topic":"t","subscription":"s"})";
  batch[2].priority = 9;
  auto jobs = storage().enqueue_batch(batch);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_TRUE((*jobs)[0].has_deps);
  EXPECT_EQ((*jobs)[1].notes, batch[1].notes);
  EXPECT_EQ((*jobs)[2].priority, 9);
  for (const auto& j : *jobs) {
    auto got = must_get(j.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, j);
  }
}

TEST_P(SeamEnqueueTest, BatchWhoseThirdRequestIsRefusedWritesNone) {
  std::vector<NewJob> batch(5, request("q"));
  batch[2].depends_on = {"no-such-job"};
  auto r = storage().enqueue_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRefused);
  EXPECT_EQ(pending_count(), 0);
}

TEST_P(SeamEnqueueTest, BatchRefusesNamespaceMismatchWithAStoredDependency) {
  auto seed = storage().insert_job(request("q", "n"));
  ASSERT_TRUE(seed) << seed.error().message();
  std::vector<NewJob> batch = {request("q", "n"), request("q", "m")};
  batch[1].depends_on = {seed->id};
  auto r = storage().enqueue_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(pending_count(), 1);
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
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), batch.size());
  auto last = must_get(ids.back());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->queue, "bulk");
}

KESTAL_ALL_BACKENDS(SeamEnqueueTest);

}  // namespace
}  // namespace kestal
