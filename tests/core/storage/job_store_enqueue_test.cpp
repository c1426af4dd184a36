// Every enqueue form through the Storage seam, on each backend.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <set>

#include "enqueue_fixtures.hpp"
#include "job_store_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "kestal/db/stop_check.hpp"

namespace kestal {
namespace {

using testing::JobStoreTest;
using testing::request;

constexpr std::string_view kRefused = testing::kDependencyRefused;

class EnqueueTest : public testing::EnqueueSeamTest {};

TEST_P(EnqueueTest, InsertedJobIsPendingAndReadsBackWhole) {
  NewJob r = request("q");
  r.priority = 4;
  r.metadata = R"({"a":1})";
  r.notes = R"({"topic":"t","subscription":"s"})";
  r.scheduled_at = 123;
  auto job = storage().insert_job(r);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->status, JobStatus::Pending);
  EXPECT_FALSE(job->has_deps);
  auto got = must_get(job->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *job);
}

// One dependency in a given state against the namespace of the new job.
struct DependencyCase {
  const char* name;
  JobStatus status;
  bool archived;
  std::optional<std::string> dep_ns;
  std::optional<std::string> job_ns;
  bool accepted;
};

TEST_P(EnqueueTest, DependencyTable) {
  const std::vector<DependencyCase> cases = {
      {"live pending", JobStatus::Pending, false, std::nullopt, std::nullopt, true},
      {"live running", JobStatus::Running, false, std::nullopt, std::nullopt, true},
      {"live complete", JobStatus::Complete, false, std::nullopt, std::nullopt, true},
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
    // Every form applies the same rule; in a batch, the request after one
    // without a dependency.
    auto single = storage().insert_job(r);
    auto unique = [&] {
      NewJob u = r;
      u.unique_key = "u-" + dep.id;
      return storage().enqueue_unique(u);
    }();
    auto batch = storage().enqueue_batch(std::vector<NewJob>{request("q", c.job_ns), r});
    if (c.accepted) {
      ASSERT_TRUE(single) << single.error().message();
      EXPECT_TRUE(single->has_deps);
      ASSERT_TRUE(unique) << unique.error().message();
      EXPECT_FALSE(unique->existing);
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_FALSE((*batch)[0].has_deps);
      EXPECT_TRUE((*batch)[1].has_deps);
      auto deps = storage().get_dependencies(single->id, std::nullopt);
      ASSERT_TRUE(deps) << deps.error().message();
      EXPECT_EQ(*deps, std::vector<std::string>{dep.id});
      EXPECT_EQ(pending_count(), before + 4);
    } else {
      for (const auto* err : {single ? nullptr : &single.error(), unique ? nullptr : &unique.error(),
                              batch ? nullptr : &batch.error()}) {
        ASSERT_NE(err, nullptr) << "accepted a refused dependency";
        EXPECT_EQ(err->kind(), CoreError::Kind::DependencyNotFound);
        EXPECT_EQ(err->message(), kRefused);
      }
      EXPECT_EQ(pending_count(), before) << "a refused enqueue wrote something";
    }
  }
}

TEST_P(EnqueueTest, UnknownDependencyWritesNothing) {
  NewJob r = request("q");
  r.depends_on = {"no-such-job"};
  auto j = storage().insert_job(r);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), kRefused);
  EXPECT_EQ(pending_count(), 0);
}

TEST_P(EnqueueTest, BatchKeepsOrderAndReadsBackWhole) {
  auto none = storage().enqueue_batch(std::vector<NewJob>{});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // References inside one batch are covered where the ids are known before
  // the insert (enqueue_test.cpp); here a batch job waits for an earlier job.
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
  EXPECT_FALSE((*jobs)[1].has_deps);
  EXPECT_EQ((*jobs)[1].notes, batch[1].notes);
  EXPECT_EQ((*jobs)[2].priority, 9);
  for (const auto& j : *jobs) {
    auto got = must_get(j.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, j);
  }
}

TEST_P(EnqueueTest, BatchOfManyIsAllOrNothing) {
  // 120 rows span three insert groups; the last row collides with an active
  // unique key, so the whole batch goes.
  NewJob holder = request("q");
  holder.unique_key = "taken";
  ASSERT_TRUE(storage().insert_job(holder));
  std::vector<NewJob> batch(120, request("bulk"));
  batch.back().unique_key = "taken";
  auto failed = storage().enqueue_batch(batch);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), unique_refusal_kind());
  EXPECT_EQ(pending_count(), 1);

  batch.back().unique_key.reset();
  auto ok = storage().enqueue_batch(batch);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 120u);
  EXPECT_EQ(pending_count(), 121);
  const auto ids = testing::ids_of(*ok);
  const std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 120u);
}

// Asks for a stop from its question number `after` + 1 on.
struct StopAfter final : db::StopCheck {
  explicit StopAfter(int n) : after(n) {}
  bool stop_requested() override { return ++asked > after; }
  int after;
  int asked = 0;
};

TEST_P(EnqueueTest, BatchStoppedBeforeItsCommitStoresNothingAndTheStoreServesOn) {
  // 1,200 jobs: three script calls of a Redis transaction, 24 insert groups.
  const std::vector<NewJob> plain(1200, request("bulk"));
  std::vector<NewJob> unique = plain;
  for (std::size_t i = 0; i < unique.size(); ++i) unique[i].unique_key = "u" + std::to_string(i);
  const struct {
    const char* name;
    std::function<Result<std::vector<Job>>()> write;
  } kForms[] = {
      {"batch", [&] { return storage().enqueue_batch(plain); }},
      {"unique batch", [&] { return storage().enqueue_unique_batch(unique); }},
  };
  for (const auto& form : kForms) {
    // At the first question, and at a later one, once some of the batch is
    // written inside its transaction or sent.
    for (int after : {0, 2}) {
      SCOPED_TRACE(::testing::Message() << form.name << ", stopped after " << after);
      StopAfter check(after);
      db::ScopedStopCheck scope(&check);
      auto r = form.write();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), CoreError::Kind::Interrupted) << r.error().message();
      EXPECT_EQ(check.asked, after + 1);
      EXPECT_EQ(pending_count(), 0);
    }
  }
  // Under a check that never stops, on the connections the stops left.
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    StopAfter never(INT_MAX);
    db::ScopedStopCheck scope(&never);
    auto ok = form.write();
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 1200u);
    EXPECT_GT(never.asked, 0);
  }
  EXPECT_EQ(pending_count(), 2400);
}

TEST_P(EnqueueTest, BatchRefusesNamespaceMismatchInsideTheBatch) {
  auto seed = storage().insert_job(request("q", "n"));
  ASSERT_TRUE(seed) << seed.error().message();
  std::vector<NewJob> batch = {request("q", "n"), request("q", "m")};
  batch[1].depends_on = {seed->id};  // another namespace: refused, nothing written
  auto r = storage().enqueue_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(pending_count(), 1);
}

TEST_P(EnqueueTest, UniqueHitMissAndNamespaces) {
  NewJob r = request("q");
  r.unique_key = "k";
  auto first = storage().enqueue_unique(r);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->existing);

  // Held by a Running job: that job comes back.
  auto claimed = storage().dequeue(std::vector<std::string>{"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(claimed && *claimed);
  auto hit = storage().enqueue_unique(r);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_TRUE(hit->existing);
  EXPECT_EQ(hit->job.id, first->job.id);
  EXPECT_EQ(hit->job.status, JobStatus::Running);

  // The same key in a namespace is another key.
  NewJob other_ns = r;
  other_ns.namespace_ = "n";
  auto separate = storage().enqueue_unique(other_ns);
  ASSERT_TRUE(separate) << separate.error().message();
  EXPECT_FALSE(separate->existing);
  EXPECT_NE(separate->job.id, first->job.id);

  // Held only by a finished (archived) job: the key is free again.
  NewJob archived_key = request("q");
  archived_key.unique_key = "done";
  Job done = seed_job(1000, JobStatus::Complete);
  done.unique_key = "done";
  seed_archived(done);
  auto fresh = storage().enqueue_unique(archived_key);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->existing);
  EXPECT_NE(fresh->job.id, done.id);
}

// The key is held exactly while its job is active: through a claim and a
// durable sleep (back to Pending) it stays held; a cancellation or a
// completion frees it.
TEST_P(EnqueueTest, UniqueKeyFollowsTheLifeOfItsJob) {
  NewJob r = request("q");
  r.unique_key = "life";
  auto holds = [&](const std::string& id) {
    auto got = storage().enqueue_unique(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->existing);
    EXPECT_EQ(got->job.id, id);
  };
  auto next_holder = [&]() -> std::string {
    auto got = storage().enqueue_unique(r);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    EXPECT_FALSE(got->existing);
    return got->job.id;
  };
  auto claim = [&](const std::string& id) -> Attempt {
    auto job = storage().dequeue(std::vector<std::string>{"q"}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(job && *job && (*job)->id == id) << "the holder is claimed";
    auto epoch = storage().claim_execution(id, "w");
    EXPECT_TRUE(epoch && *epoch);
    return Attempt{"w", 0, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  };

  const std::string a = next_holder();
  holds(a);
  const Attempt first = claim(a);
  holds(a);
  auto slept = storage().record_sleep_step(StepWrite{a, "nap", std::nullopt, 0, StepKind::Sleep}, first,
                                           now_ms() + 3600000, StepLimits{}, std::nullopt);
  ASSERT_TRUE(slept) << slept.error().message();
  EXPECT_EQ(must_get(a)->status, JobStatus::Pending);
  holds(a);
  auto cancelled = storage().cancel_job(a, std::nullopt);
  ASSERT_TRUE(cancelled && *cancelled) << (cancelled ? "" : cancelled.error().message());
  const std::string b = next_holder();
  EXPECT_NE(b, a);
  holds(b);
  const Attempt second = claim(b);
  ASSERT_TRUE(storage().complete_job(b, Bytes{1}, std::nullopt, second));
  const std::string c = next_holder();
  EXPECT_NE(c, b);
}

TEST_P(EnqueueTest, UniqueBatchSharesKeysWithinTheBatch) {
  std::vector<NewJob> batch(3, request("q"));
  batch[0].unique_key = "a";
  batch[1].unique_key = "a";
  batch[2].unique_key = "b";
  auto jobs = storage().enqueue_unique_batch(batch);
  ASSERT_TRUE(jobs) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 3u);
  EXPECT_EQ((*jobs)[0].id, (*jobs)[1].id);
  EXPECT_NE((*jobs)[0].id, (*jobs)[2].id);
  EXPECT_EQ(pending_count(), 2);

  // Again: both keys are held, nothing is written, the holders come back.
  auto again = storage().enqueue_unique_batch(batch);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(testing::ids_of(*again), testing::ids_of(*jobs));
  EXPECT_EQ(pending_count(), 2);
}

TEST_P(EnqueueTest, UniqueBatchRefusesUnknownDependencyAndWritesNothing) {
  // The third request fails: the batch is stored whole or not at all, so
  // neither the first two jobs nor their unique keys stay behind.
  std::vector<NewJob> batch(3, request("q"));
  batch[0].unique_key = "x";
  batch[1].unique_key = "y";
  batch[2].unique_key = "z";
  batch[2].depends_on = {"not-yet-there"};
  auto r = storage().enqueue_unique_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::DependencyNotFound);
  EXPECT_EQ(pending_count(), 0);
  for (const char* key : {"x", "y"}) {
    NewJob again = request("q");
    again.unique_key = key;
    auto got = storage().enqueue_unique(again);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->existing) << key << " was left held";
  }

  // A request whose key is held answers its holder, whatever it depends on;
  // only the requests that store a job need their dependencies.
  std::vector<NewJob> held(2, request("q"));
  held[0].unique_key = "x";
  held[0].depends_on = {"not-yet-there"};
  held[1].unique_key = "w";
  auto ok = storage().enqueue_unique_batch(held);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(pending_count(), 3);
}

// What a unique batch answers a request: a job stored for it, the active job
// that held its key before the batch (one of the case's `held`), or the job
// of an earlier request of the batch with the same key.
enum class Answer { New, Holder, Earlier };

TEST_P(EnqueueTest, UniqueBatchAnswersTable) {
  struct Held {
    const char* key;
    std::optional<std::string> ns;
    JobStatus status;
  };
  struct Ask {
    std::optional<std::string> key;
    std::optional<std::string> ns;
    Answer answer;
    std::size_t of = 0;  // Holder: the index in `held`; Earlier: the index in the batch
  };
  struct Case {
    const char* name;
    std::vector<Held> held;
    std::vector<Ask> batch;
  };
  const std::optional<std::string> none, empty = "", n = "n";
  using enum Answer;
  const std::vector<Case> cases = {
      {"new keys and a request without one", {}, {{"a", none, New}, {"b", none, New}, {std::nullopt, none, New}}},
      {"held by a pending job", {{"a", none, JobStatus::Pending}}, {{"b", none, New}, {"a", none, Holder, 0}}},
      {"held by a running job", {{"a", none, JobStatus::Running}}, {{"a", none, Holder, 0}}},
      {"finished jobs hold nothing",
       {{"a", none, JobStatus::Complete},
        {"b", none, JobStatus::Failed},
        {"c", none, JobStatus::Dead},
        {"d", none, JobStatus::Cancelled}},
       {{"a", none, New}, {"b", none, New}, {"c", none, New}, {"d", none, New}}},
      {"a key three times", {}, {{"a", none, New}, {"a", none, Earlier, 0}, {"a", none, Earlier, 0}}},
      {"a held key twice", {{"a", none, JobStatus::Pending}}, {{"a", none, Holder, 0}, {"a", none, Holder, 0}}},
      {"a mix",
       {{"h", none, JobStatus::Pending}, {"g", none, JobStatus::Running}},
       {{"x", none, New},
        {"h", none, Holder, 0},
        {std::nullopt, none, New},
        {"x", none, Earlier, 0},
        {"y", none, New},
        {"g", none, Holder, 1},
        {"y", none, Earlier, 4},
        {std::nullopt, none, New},
        {"h", none, Holder, 0}}},
      {"a namespace is a scope of its own",
       {{"a", n, JobStatus::Pending}},
       {{"a", none, New},
        {"a", empty, New},
        {"a", n, Holder, 0},
        {"a", "m", New},
        {"a", none, Earlier, 0},
        {"a", empty, Earlier, 1},
        {"a", "m", Earlier, 3}}},
      {"held in the empty namespace", {{"a", empty, JobStatus::Pending}}, {{"a", none, New}, {"a", empty, Holder, 0}}},
      {"held without a namespace", {{"a", none, JobStatus::Pending}}, {{"a", empty, New}, {"a", none, Holder, 0}}},
      {"in a namespace, new, held and repeated",
       {{"h", n, JobStatus::Running}},
       {{"x", n, New}, {"h", n, Holder, 0}, {"x", n, Earlier, 0}, {std::nullopt, n, New}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const Case& tc = cases[c];
    SCOPED_TRACE(tc.name);
    // Keys of their own for each case.
    auto key_of = [&](const std::optional<std::string>& key) -> std::optional<std::string> {
      if (!key) return std::nullopt;
      return std::to_string(c) + ":" + *key;
    };
    std::vector<Job> held;
    for (const auto& h : tc.held) {
      NewJob r = request("q", h.ns);
      r.unique_key = key_of(h.key);
      auto stored = storage().enqueue_unique(r);
      ASSERT_TRUE(stored) << stored.error().message();
      if (h.status != JobStatus::Pending) edit_job(stored->job.id, [&](Job& j) { j.status = h.status; });
      held.push_back(stored->job);
    }
    std::vector<NewJob> batch;
    for (const auto& a : tc.batch) {
      batch.push_back(request("q", a.ns));
      batch.back().unique_key = key_of(a.key);
    }

    const std::int64_t before = pending_count();
    auto got = storage().enqueue_unique_batch(batch);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), batch.size());
    std::set<std::string> seen;
    for (const auto& h : held) seen.insert(h.id);
    std::int64_t stored = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      const Ask& a = tc.batch[i];
      const Job& answer = (*got)[i];
      switch (a.answer) {
        case New:
          EXPECT_TRUE(seen.insert(answer.id).second) << "not a job of its own";
          EXPECT_EQ(answer.status, JobStatus::Pending);
          EXPECT_EQ(answer.unique_key, batch[i].unique_key);
          EXPECT_EQ(answer.namespace_, batch[i].namespace_);
          ++stored;
          break;
        case Holder:
          EXPECT_EQ(answer.id, held[a.of].id);
          EXPECT_EQ(answer.status, tc.held[a.of].status);
          break;
        case Earlier:
          EXPECT_EQ(answer.id, (*got)[a.of].id);
          break;
      }
      // The answer is the job as stored.
      auto now = must_get(answer.id);
      ASSERT_TRUE(now) << "the answer is not stored";
      EXPECT_EQ(*now, answer);
    }
    EXPECT_EQ(pending_count() - before, stored);

    // The same batch again: every keyed request now answers the job it got,
    // and only the requests without a key store anything.
    auto again = storage().enqueue_unique_batch(batch);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->size(), batch.size());
    std::int64_t keyless = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].unique_key)
        EXPECT_EQ((*again)[i].id, (*got)[i].id) << i;
      else
        ++keyless;
    }
    EXPECT_EQ(pending_count() - before, stored + keyless);
  }
}

class DebounceTest : public JobStoreTest {
 protected:
  NewJob debounced(std::vector<std::uint8_t> payload = {1}) {
    NewJob r = request("q");
    r.debounce_key = "d";
    r.payload = std::move(payload);
    return r;
  }
};

TEST_P(DebounceTest, RequestsWithinTheWindowSlideOneJob) {
  const DebounceOptions opts{std::nullopt, 1000, 1000, false};
  const std::int64_t before = now_ms();
  auto first = storage().enqueue_debounced(debounced(), opts);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_GE(first->created_at, before);
  EXPECT_EQ(first->scheduled_at, first->created_at + 1000);
  for (int i = 0; i < 2; ++i) {
    auto again = storage().enqueue_debounced(debounced({2}), opts);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->id, first->id);
    // max_wait equal to the window caps the slide at the first due time.
    EXPECT_EQ(again->scheduled_at, first->created_at + 1000);
    EXPECT_EQ(again->payload, std::vector<std::uint8_t>{1});
  }
  auto replaced = storage().enqueue_debounced(debounced({3}), DebounceOptions{std::nullopt, 1000, 1000, true});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->id, first->id);
  EXPECT_EQ(replaced->payload, std::vector<std::uint8_t>{3});
  auto s = storage().stats(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pending, 1);
}

TEST_P(DebounceTest, LongerWaitMovesTheDueTimeForward) {
  const DebounceOptions opts{std::nullopt, 1000, 60000, false};
  auto first = storage().enqueue_debounced(debounced(), opts);
  ASSERT_TRUE(first) << first.error().message();
  auto second = storage().enqueue_debounced(debounced(), opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->id, first->id);
  EXPECT_GE(second->scheduled_at, first->scheduled_at);
  EXPECT_LE(second->scheduled_at, now_ms() + 1000);
}

TEST_P(DebounceTest, ClaimedJobsAreNeverTargets) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  auto first = storage().enqueue_debounced(debounced(), opts);
  ASSERT_TRUE(first) << first.error().message();
  auto claim = storage().claim_execution(first->id, "worker");
  ASSERT_TRUE(claim && *claim);
  auto second = storage().enqueue_debounced(debounced(), opts);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->id, first->id);
}

TEST_P(DebounceTest, MaxPendingAppliesOnlyWithoutTarget) {
  auto refused = storage().enqueue_debounced(debounced(), DebounceOptions{0, 1000, 5000, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::QueueFull);
  EXPECT_EQ(refused.error().message(), "queue 'q' is full: 0 pending >= max_pending 0");

  auto first = storage().enqueue_debounced(debounced(), DebounceOptions{1, 1000, 5000, false});
  ASSERT_TRUE(first) << first.error().message();
  // A target absorbs the request even though the queue is at its cap.
  auto slid = storage().enqueue_debounced(debounced(), DebounceOptions{0, 1000, 5000, false});
  ASSERT_TRUE(slid) << slid.error().message();
  EXPECT_EQ(slid->id, first->id);
  // Another key finds no target: the cap counts every pending job of the queue.
  NewJob other = debounced();
  other.debounce_key = "other";
  auto full = storage().enqueue_debounced(other, DebounceOptions{1, 1000, 5000, false});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "queue 'q' is full: 1 pending >= max_pending 1");
}

// A debounced job with a unique key holds that key while it is active, as any
// job with a unique key does: a unique enqueue answers it, and a debounced
// job whose key another active job holds is refused without a write.
TEST_P(DebounceTest, DebouncedJobTakesItsUniqueKey) {
  const DebounceOptions opts{std::nullopt, 1000, 5000, false};
  NewJob keyed = debounced();
  keyed.unique_key = "u";
  auto first = storage().enqueue_debounced(keyed, opts);
  ASSERT_TRUE(first) << first.error().message();
  NewJob plain = request("q");
  plain.unique_key = "u";
  auto hit = storage().enqueue_unique(plain);
  ASSERT_TRUE(hit) << hit.error().message();
  EXPECT_TRUE(hit->existing);
  EXPECT_EQ(hit->job.id, first->id);

  NewJob other = debounced();
  other.debounce_key = "other";
  other.unique_key = "u";
  auto refused = storage().enqueue_debounced(other, opts);
  EXPECT_FALSE(refused);
  auto s = storage().stats(std::nullopt);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->pending, 1);
}

TEST_P(DebounceTest, OptionsAreCheckedBeforeStorage) {
  NewJob no_key = request("q");
  auto r = storage().enqueue_debounced(no_key, DebounceOptions{std::nullopt, 1000, 5000, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
  auto w = storage().enqueue_debounced(debounced(), DebounceOptions{std::nullopt, 0, 5000, false});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), CoreError::Kind::Config);
}

KESTAL_ALL_BACKENDS(EnqueueTest);
KESTAL_ALL_BACKENDS(DebounceTest);

}  // namespace
}  // namespace kestal
