// Job-state changes on Redis that the shared suites cannot set up: jobs not
// due or blocked at the head of a queue, changes racing a claim, the cancel
// flag, the dependency cascade of every unsuccessful end, the dead-letter
// entry and the execution-claim values.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "assert_ok.hpp"
#include "backend_fixtures.hpp"
#include "kestal/common/clock.hpp"
#include "../../../core/src/storage/redis/redis_storage.hpp"

namespace kestal {
namespace {

using testing::BackendTest;

// The helpers cover the usual steps of insert, claim and look up, and record a failure before
// returning an empty value. Tests use raw commands where a state is needed that the Storage calls
// do not produce directly.
class RedisJobStateTest : public BackendTest {
 protected:
  std::string key(std::string_view k) { return redis_space()->prefix() + std::string(k); }
  testing::RawRedis& raw() { return redis_space()->raw(); }

  // A scheduled time of 0 is long past, so a request is due at once unless the test sets a later
  // one.
  NewJob request(std::string queue = "q", std::int64_t scheduled_at = 0, std::int32_t priority = 0) {
    NewJob n;
    n.queue = std::move(queue);
    n.task_name = "t";
    n.payload = {1, 2, 3};
    n.scheduled_at = scheduled_at;
    n.priority = priority;
    n.max_retries = 3;
    return n;
  }
  Job enqueue(NewJob n) {
    auto j = storage().insert_job(n);
    EXPECT_TRUE(j) << j.error().message();
    return j ? *j : Job{};
  }
  // Takes up to `limit` due jobs but makes no execution claim. Tests that go on to finish a job
  // need run(), or a claim_execution call of their own.
  std::vector<Job> claim(std::uint64_t limit, std::string queue = "q") {
    const std::vector<std::string> queues{std::move(queue)};
    auto got = storage().claim_batch(queues, now_ms(), std::nullopt, limit, {});
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<Job>{};
  }
  // Claims `id` (the only due job of its queue) with an execution claim.
  Attempt run(const Job& j) {
    // The limit is 1, so any other due job in the queue might be taken instead. Tests therefore
    // give the job a queue to itself.
    auto got = claim(1, j.queue);
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    EXPECT_EQ(got[0].id, j.id);
    auto epoch = storage().claim_execution(j.id, "w1");
    EXPECT_TRUE(epoch && *epoch);
    return Attempt{"w1", got[0].retry_count, epoch && *epoch ? **epoch : std::optional<std::int64_t>()};
  }
  // Works for live and archived jobs alike, since get_job is used here both before and after a job
  // has ended.
  Job find(const std::string& id) {
    auto j = storage().get_job(id, std::nullopt);
    EXPECT_TRUE(j && *j) << id;
    return j && *j ? **j : Job{};
  }
  bool member(const std::string& set, const std::string& id) {
    return raw().integer({"SISMEMBER", key(set), id}) == 1;
  }
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_P(RedisJobStateTest, JobsNotDueAtTheHeadDoNotHoldBackDueOnes) {
  // 150 delayed jobs of a higher priority sort before the due one.
  for (int i = 0; i < 150; ++i) enqueue(request("q", now_ms() + 3'600'000, 9));
  const Job due = enqueue(request("q", 0, 0));
  auto one = storage().dequeue(std::vector<std::string>{"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_TRUE(*one);
  EXPECT_EQ((*one)->id, due.id);
  const Job later = enqueue(request("q", 0, 0));
  // The limit of 10 is not filled up with delayed jobs. The first due job is already running, so
  // `later` is the only one left to take.
  EXPECT_EQ(ids(claim(10)), std::vector<std::string>{later.id});
}

TEST_P(RedisJobStateTest, BlockedJobsAreSetAsideAndWokenByTheirDependency) {
  const Job parent = enqueue(request("q", 1, 0));
  // The children have priority 5 against the parent's 0, so all 150 stand before the one job that
  // can unblock them.
  std::vector<NewJob> waiting(150, request("q", 1, 5));  // ahead of the parent
  for (auto& w : waiting) w.depends_on = {parent.id};
  ASSERT_OK_AND_ASSIGN(auto children, storage().enqueue_batch(waiting));
  const Job free = enqueue(request("q", 2, 0));

  // The claim must get past the blocked children to reach both free jobs. Parent and free have
  // equal priority, so the scheduled times 1 and 2 decide the order.
  EXPECT_EQ(ids(claim(5)), (std::vector<std::string>{parent.id, free.id}));
  EXPECT_TRUE(claim(5).empty()) << "the children wait while the parent runs";

  // claim() made no execution claim, so it is made here to get the epoch that the completing
  // attempt has to name.
  auto epoch = storage().claim_execution(parent.id, "w1");
  ASSERT_TRUE(epoch && *epoch);
  ASSERT_OK(storage().complete_job(parent.id, std::nullopt, std::nullopt, Attempt{"w1", 0, **epoch}));
  // Completion makes them due again at once, not after their recheck delay.
  EXPECT_EQ(claim(500).size(), children.size());
}

TEST_P(RedisJobStateTest, ChangesMadeBeforeAClaimOrRetrySurviveIt) {
  // A change to the stored document between a reader's look and the claim
  // (a debounced enqueue sliding the job, say) is kept by the claim.
  const Job j = enqueue(request());
  auto doc = raw().get(key("job:" + j.id));
  ASSERT_TRUE(doc);
  Job slid = *Job::deserialize(*doc);
  slid.payload = {9, 9};
  // Only the document is rewritten while the queue entry stays as it was. A claim that wrote back
  // an earlier copy of the job would undo the new payload.
  raw().cmd({"SET", key("job:" + j.id), slid.to_json()});
  Attempt a = run(j);
  EXPECT_EQ(find(j.id).payload, (Bytes{9, 9}));

  // Progress after a retry leaves the job Pending and claimable.
  ASSERT_OK(storage().update_progress(j.id, 40, std::nullopt));
  ASSERT_OK(storage().retry_job(j.id, 0, std::nullopt, a));
  // This update arrives when the job is Pending again. If it rewrote the document from a copy read
  // while running, it would bring back the old status and retry count.
  ASSERT_OK(storage().update_progress(j.id, 60, std::nullopt));
  const Job back = find(j.id);
  EXPECT_EQ(back.status, JobStatus::Pending);
  EXPECT_EQ(back.progress, 60);
  EXPECT_EQ(back.retry_count, 1);
  EXPECT_EQ(ids(claim(5)), std::vector<std::string>{j.id});
}

TEST_P(RedisJobStateTest, DocumentsWithTheirFieldsInAnotherOrderAreClaimedAndFinished) {
  // The scripts read the usual field order in one pass; a document written
  // with another order (its status last) takes the full reading, and its
  // fields still change in place, every other one kept as written.
  const Job j = enqueue(request());
  auto doc = raw().get(key("job:" + j.id));
  ASSERT_TRUE(doc);
  // The trailing comma belongs to the searched text, so cutting it out leaves valid JSON.
  const std::string status = R"("status":"Pending",)";
  const auto at = doc->find(status);
  ASSERT_NE(at, std::string::npos);
  doc->erase(at, status.size());
  // size() - 1 is the position of the closing brace, so the status becomes the last field of the
  // object.
  doc->insert(doc->size() - 1, R"(,"status":"Pending")");
  raw().cmd({"SET", key("job:" + j.id), *doc});

  const Attempt a = run(j);
  auto running = raw().get(key("job:" + j.id));
  ASSERT_TRUE(running);
  EXPECT_EQ(running->find(R"("started_at":null)"), std::string::npos) << *running;
  // Still finding the status at the very end shows that its value was replaced in place. A parse
  // and re-encode could have moved the field.
  EXPECT_TRUE(running->ends_with(R"(,"status":"Running"})")) << *running;
  EXPECT_EQ(find(j.id).status, JobStatus::Running);
  EXPECT_TRUE(member("jobs:status:1", j.id));

  ASSERT_OK(storage().complete_job(j.id, Bytes{7}, std::nullopt, a));
  const Job done = find(j.id);
  EXPECT_EQ(done.status, JobStatus::Complete);
  EXPECT_EQ(done.result, (std::optional<Bytes>(Bytes{7})));
  EXPECT_TRUE(done.completed_at.has_value());
  EXPECT_EQ(done.payload, j.payload);
  auto archived = raw().get(key("archived:" + j.id));
  ASSERT_TRUE(archived);
  // The archived document keeps the unusual order too, so the completion edits the stored text as
  // the claim did.
  EXPECT_TRUE(archived->ends_with(R"(,"status":"Complete"})")) << *archived;
}

TEST_P(RedisJobStateTest, TheCancelFlagGoesWhenAJobLeavesRunning) {
  // `leave` takes the job out of Running in one particular way. Calls that check an attempt
  // receive it, while requeue takes none.
  struct Case {
    const char* name;
    std::function<Result<void>(Storage&, const Job&, const Attempt&)> leave;
  };
  const std::vector<Case> cases = {
      {"retry", [](Storage& s, const Job& j, const Attempt& a) { return s.retry_job(j.id, 0, std::nullopt, a); }},
      {"reschedule",
       [](Storage& s, const Job& j, const Attempt& a) { return s.reschedule_job(j.id, 0, std::nullopt, a); }},
      {"hand_back",
       [](Storage& s, const Job& j, const Attempt& a) { return s.hand_back_job(j.id, 0, std::nullopt, a); }},
      {"requeue",
       [](Storage& s, const Job& j, const Attempt&) -> Result<void> {
         // KESTAL_TRY_ASSIGN returns early on an error. A plain false also has to become an error,
         // or ASSERT_OK would accept a job that was not requeued.
         KESTAL_TRY_ASSIGN(bool moved, s.requeue_job(j.id, 0));
         if (!moved) return std::unexpected(CoreError::other("not requeued"));
         return {};
       }},
      {"complete",
       [](Storage& s, const Job& j, const Attempt& a) { return s.complete_job(j.id, std::nullopt, std::nullopt, a); }},
      {"mark_cancelled", [](Storage& s, const Job& j, const Attempt& a) { return s.mark_cancelled(j.id, std::nullopt, a); }},
      {"dead_letter",
       [](Storage& s, const Job& j, const Attempt& a) { return s.move_to_dead_letter(j, "x", std::nullopt, false, a); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as queue name, so run() finds just this job and not one that an earlier
    // case put back.
    const Job j = enqueue(request(c.name));
    const Attempt a = run(j);
    ASSERT_OK_AND_ASSIGN(bool flagged, storage().request_cancel(j.id, std::nullopt));
    ASSERT_TRUE(flagged);
    ASSERT_OK(c.leave(storage(), j, a));
    ASSERT_OK_AND_ASSIGN(bool asked, storage().is_cancel_requested(j.id, std::nullopt));
    EXPECT_FALSE(asked) << "the next attempt must not see an old request";
    // The request is held in this set as well as in the document. The set is checked directly
    // because an entry left there could reach the next attempt.
    EXPECT_FALSE(member("jobs:cancel_requested", j.id));
    const Job after = find(j.id);
    // The document's own flag is checked just for jobs that are live again, as they will be
    // claimed once more.
    if (!is_terminal(after.status)) {
      EXPECT_FALSE(after.cancel_requested);
    }
  }
}

// One thread cancels 300 jobs in order while the main thread claims from the same queue. Every job
// must end up on exactly one side.
TEST_P(RedisJobStateTest, ClaimAndCancelRacingNeverBothWin) {
  constexpr int kJobs = 300;
  std::vector<NewJob> batch(kJobs, request());
  ASSERT_OK_AND_ASSIGN(auto jobs, storage().enqueue_batch(batch));
  // The cancelling thread works through a second store, so the race takes place in Redis and not
  // on one shared store object.
  auto other = open_again();
  ASSERT_TRUE(other) << other.error().message();
  std::set<std::string> claimed, cancelled;  // cancelled: the canceller's until it is joined
  std::atomic<std::size_t> cancelled_so_far{0};
  std::string error;
  std::thread canceller([&] {
    for (const auto& j : jobs) {
      auto r = (*other)->cancel_job(j.id, std::nullopt);
      if (!r) {
        error = r.error().message();
        return;
      }
      if (*r) {
        // The set is filled by this thread alone and read by the other after the join. The atomic
        // counter is what the main loop may read in the meantime.
        cancelled.insert(j.id);
        cancelled_so_far.fetch_add(1);
      }
    }
  });
  // Claims of 7 at a time let both sides make progress. The loop ends when the two counts reach
  // 300, or after 400 rounds if a job got lost.
  for (int round = 0; round < 400 && claimed.size() + cancelled_so_far.load() < static_cast<std::size_t>(kJobs);
       ++round)
    for (const auto& j : claim(7)) EXPECT_TRUE(claimed.insert(j.id).second) << "claimed twice";
  canceller.join();
  // After the join nobody cancels any more, so whatever is still pending is claimed here. The sum
  // of both sets must then be exactly 300.
  for (const auto& j : claim(kJobs)) claimed.insert(j.id);
  ASSERT_EQ(error, "");
  EXPECT_EQ(claimed.size() + cancelled.size(), static_cast<std::size_t>(kJobs));
  for (const auto& id : cancelled) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(claimed.contains(id));
    EXPECT_EQ(find(id).status, JobStatus::Cancelled);
    EXPECT_FALSE(member("jobs:status:0", id));
  }
  for (const auto& id : claimed) {
    SCOPED_TRACE(id);
    EXPECT_EQ(find(id).status, JobStatus::Running);
    EXPECT_TRUE(member("jobs:status:1", id));
    // An archive entry for a running job would mean the cancel had gone through halfway before the
    // claim won.
    EXPECT_FALSE(raw().get(key("archived:" + id))) << "a running job is never archived";
  }
}

TEST_P(RedisJobStateTest, EveryUnsuccessfulEndCancelsThePendingJobsWaitingOnIt) {
  // `root_runs` tells whether the root must be claimed before it can end this way. `reason` is the
  // text its dependents are expected to carry.
  struct Ender {
    const char* name;
    bool root_runs;
    const char* reason;
    std::function<Result<void>(Storage&, const Job&, const Attempt&)> end;
  };
  const std::vector<Ender> enders = {
      {"cancel_job", false, "dependency cancelled",
       [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         KESTAL_TRY_ASSIGN(bool done, s.cancel_job(r.id, std::nullopt));
         if (!done) return std::unexpected(CoreError::other("not cancelled"));
         return {};
       }},
      {"mark_cancelled", true, "dependency cancelled",
       [](Storage& s, const Job& r, const Attempt& a) { return s.mark_cancelled(r.id, std::nullopt, a); }},
      {"dead_letter", true, "dependency failed",
       [](Storage& s, const Job& r, const Attempt& a) { return s.move_to_dead_letter(r, "x", std::nullopt, false, a); }},
      {"expired_at_claim", false, "dependency cancelled",
       [](Storage& s, const Job& r, const Attempt&) -> Result<void> {
         // Here the claim itself ends the root: it finds the job expired, cancels it and returns
         // nothing. Getting a job back is therefore turned into an error.
         KESTAL_TRY_ASSIGN(auto got, s.claim_batch(std::vector<std::string>{r.queue}, now_ms(), std::nullopt, 5, {}));
         if (!got.empty()) return std::unexpected(CoreError::other("an expired job was claimed"));
         return {};
       }},
  };
  for (const auto& e : enders) {
    SCOPED_TRACE(e.name);
    // R <- B <- C and R <- D <- C (a diamond), plus X on its own; B runs.
    NewJob root = request(std::string("root-") + e.name);
    // Both enders whose root does not run get an expired one; the expiry matters just for the case
    // that ends at the claim.
    if (!e.root_runs) root.expires_at = now_ms() - 1;
    const Job r = enqueue(root);
    const Attempt a = e.root_runs ? run(r) : Attempt{};
    NewJob nb = request(std::string("b-") + e.name);
    // Every job has its own queue, so run() and the claim above meet the root alone.
    nb.depends_on = {r.id};
    const Job b = enqueue(nb);
    NewJob nd = request(std::string("d-") + e.name);
    nd.depends_on = {r.id};
    const Job d = enqueue(nd);
    NewJob nc = request(std::string("c-") + e.name);
    // C waits on both arms. B is running and is left alone, so D is the arm whose cancellation
    // must carry on to C.
    nc.depends_on = {b.id, d.id};
    const Job c = enqueue(nc);
    const Job x = enqueue(request(std::string("x-") + e.name));
    // B runs (its parent's state does not matter to a job already running).
    raw().cmd({"SMOVE", key("jobs:status:0"), key("jobs:status:1"), b.id});
    raw().cmd({"ZREM", key("queue:b-" + std::string(e.name) + ":pending"), b.id});
    Job b_running = find(b.id);
    b_running.status = JobStatus::Running;
    raw().cmd({"SET", key("job:" + b.id), b_running.to_json()});

    ASSERT_OK(e.end(storage(), r, a));
    // The error names the root for every dependent: C gets the id of R, not that of D through
    // which it was reached.
    const std::string error = std::string(e.reason) + ": " + r.id;
    for (const Job& gone : {c, d}) {
      const Job now = find(gone.id);
      EXPECT_EQ(now.status, JobStatus::Cancelled) << gone.id;
      EXPECT_EQ(now.error, error);
      EXPECT_FALSE(member("jobs:status:0", gone.id));
    }
    EXPECT_EQ(find(b.id).status, JobStatus::Running) << "a running dependent is left alone";
    EXPECT_EQ(find(x.id).status, JobStatus::Pending);
  }
}

TEST_P(RedisJobStateTest, DeadLetterEntryAndArchive) {
  NewJob n = request();
  // The count of 2 in the metadata must show up as the entry's dlq_retry_count, while the metadata
  // text itself is carried over unchanged.
  n.metadata = R"({"__dlq_retry_count":2,"k":1})";
  const Job j = enqueue(n);
  const Attempt a = run(j);
  // The job is read again after the claim, so the copy handed to the move is the Running one and
  // not the Pending one from the insert.
  const Job held = find(j.id);
  ASSERT_OK(storage().move_to_dead_letter(held, "final", std::string(R"({"codel":true})"), true, a));

  const Job dead = find(j.id);
  EXPECT_EQ(dead.status, JobStatus::Dead);
  EXPECT_EQ(dead.error, "final");
  EXPECT_FALSE(member("jobs:status:1", j.id));
  EXPECT_FALSE(raw().get(key("exec_claim:" + j.id)));
  auto entries = raw().strings({"ZRANGE", key("dlq:all"), "0", "-1", "WITHSCORES"});
  // WITHSCORES returns member and score in turn, so two strings mean a single dead-letter entry.
  ASSERT_EQ(entries.size(), 2u);
  auto doc = raw().get(key("dlq:" + entries[0]));
  ASSERT_TRUE(doc);
  auto entry = DeadJobEntry::deserialize(*doc);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->original_job_id, j.id);
  EXPECT_EQ(entry->error, "final");
  EXPECT_EQ(entry->metadata, R"({"codel":true})");
  EXPECT_EQ(entry->job_metadata, n.metadata);
  EXPECT_EQ(entry->dlq_retry_count, 2);
  EXPECT_TRUE(entry->shed);
  EXPECT_EQ(entry->payload, (Bytes{1, 2, 3}));
  // Archive time, entry time and index score must be one and the same moment, not three separate
  // readings of the clock.
  EXPECT_EQ(dead.completed_at, entry->failed_at);
  EXPECT_EQ(std::stod(entries[1]), static_cast<double>(entry->failed_at));

  // Once archived there is nothing left to move; a Pending job is not moved.
  auto again = storage().move_to_dead_letter(held, "again", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(again);
  // The two refusals differ: a job already archived is JobNotFound, one that exists but is not
  // running is ClaimLost. Neither may add a second entry, which the last check confirms.
  EXPECT_EQ(again.error().kind(), CoreError::Kind::JobNotFound);
  const Job p = enqueue(request("other"));
  auto pending = storage().move_to_dead_letter(p, "early", std::nullopt, false, std::nullopt);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().kind(), CoreError::Kind::ClaimLost);
  EXPECT_EQ(find(p.id).status, JobStatus::Pending);
  EXPECT_EQ(raw().integer({"ZCARD", key("dlq:all")}), 1);
}

TEST_P(RedisJobStateTest, ClaimValuesOwnersAndEpochs) {
  const Job j = enqueue(request());
  ASSERT_EQ(claim(1).size(), 1u);
  // An owner holding ':' (host and process) is everything before the last ':'.
  ASSERT_OK_AND_ASSIGN(auto epoch, storage().claim_execution(j.id, "host:1234"));
  ASSERT_TRUE(epoch);
  EXPECT_GE(*epoch, 0);
  auto value = raw().get(key("exec_claim:" + j.id));
  ASSERT_TRUE(value);
  // The value starts with the owner and a colon, and ends with a dot and the epoch. An owner may
  // contain colons, so the split has to be made at the last one.
  EXPECT_TRUE(value->starts_with("host:1234:")) << *value;
  EXPECT_TRUE(value->ends_with("." + std::to_string(*epoch))) << *value;
  // A takeover names the owner it expects to replace. On a mismatch the call succeeds with an
  // empty optional and leaves the claim as it was.
  ASSERT_OK_AND_ASSIGN(auto other, storage().reclaim_execution(j.id, "host", "w2"));
  EXPECT_FALSE(other) << "the owner is host:1234, not host";
  ASSERT_OK_AND_ASSIGN(auto moved, storage().reclaim_execution(j.id, "host:1234", "w2"));
  ASSERT_TRUE(moved);

  // A claim written without an epoch admits an attempt with any epoch.
  raw().cmd({"SET", key("exec_claim:" + j.id), "w2:5"});
  // "w2:5" has no dot and so no epoch to compare with 42; owner and retry count decide alone.
  ASSERT_OK_AND_ASSIGN(bool superseded, storage().check_fence(j.id, Attempt{"w2", 0, 42}, std::nullopt));
  EXPECT_FALSE(superseded);
  // Its claim purged, the attempt still holds the Running job at its count.
  raw().cmd({"DEL", key("exec_claim:" + j.id)});
  // Without a claim the fence falls back on the job: it is Running with count 0, so an attempt
  // with count 0 passes even under the owner "w9", and one with count 1 counts as superseded.
  ASSERT_OK_AND_ASSIGN(superseded, storage().check_fence(j.id, Attempt{"w9", 0, 1}, std::nullopt));
  EXPECT_FALSE(superseded);
  ASSERT_OK_AND_ASSIGN(superseded, storage().check_fence(j.id, Attempt{"w9", 1, 1}, std::nullopt));
  EXPECT_TRUE(superseded);

  // The purge takes claims at or before the cutoff, but not a running job's.
  const Job done = enqueue(request("done"));
  // `done` gets an execution claim without being taken from its queue, so it is not Running and
  // its claim may be purged.
  ASSERT_OK(storage().claim_execution(done.id, "w1"));
  raw().cmd({"ZADD", key("exec_claims:by_time"), "500", done.id});
  ASSERT_OK(storage().claim_execution(j.id, "w1"));
  // Both claims are moved to the same time 500, so the job's state is the only thing the purge can
  // tell them apart by.
  raw().cmd({"ZADD", key("exec_claims:by_time"), "500", j.id});
  ASSERT_OK_AND_ASSIGN(auto none, storage().purge_execution_claims(499));
  EXPECT_EQ(none, 0u);
  // The cutoff includes its own time: 499 takes nothing, 500 takes the claim of `done`. The claim
  // of j is equally old but stays because j is running.
  ASSERT_OK_AND_ASSIGN(auto purged, storage().purge_execution_claims(500));
  EXPECT_EQ(purged, 1u);
  EXPECT_FALSE(raw().get(key("exec_claim:" + done.id)));
  EXPECT_TRUE(raw().get(key("exec_claim:" + j.id)));
}

// Where a job stands in the key space: every key under the prefix that names
// it or holds it as a member, with the id written as "@", and the job's
// archived document with the id and times taken out.
std::set<std::string> footprint(testing::RawRedis& raw, const std::string& prefix, const std::string& id) {
  std::set<std::string> out;
  // Cuts off the prefix and puts "@" for the first occurrence of the id, so the footprints of two
  // different jobs can be compared as equal sets.
  auto scrub = [&](std::string k) {
    k = k.substr(prefix.size());
    if (auto at = k.find(id); at != std::string::npos) k.replace(at, id.size(), "@");
    return k;
  };
  std::string cursor = "0";
  // SCAN starts and ends with the cursor "0", so the test must come after the first page. SCAN may
  // also return a key twice, which the set absorbs.
  do {
    auto page = raw.cmd({"SCAN", cursor, "MATCH", prefix + "*", "COUNT", "1000"});
    cursor = page.elements[0].text;
    for (const auto& k : page.elements[1].elements) {
      // The type is asked first because SISMEMBER and a score lookup fail on keys of another type.
      // Strings and lists are matched by their name alone.
      const std::string type = raw.cmd({"TYPE", k.text}).text;
      bool holds = k.text.find(id) != std::string::npos;
      if (type == "set") holds = holds || raw.integer({"SISMEMBER", k.text, id}) == 1;
      if (type == "zset") holds = holds || raw.score(k.text, id).has_value();
      if (holds) out.insert(scrub(k.text) + " " + type);
    }
  } while (cursor != "0");
  return out;
}

TEST_P(RedisJobStateTest, ArchivesInScriptsMatchTheSharedArchiveMove) {
  // Two alike jobs: one archived by the shared move that other operations use,
  // one by a cancellation script; they must leave the same keys behind.
  auto make = [&](std::string unique) {
    // Notes, a lifetime and a unique key are set so that the archive has more to handle than a
    // bare job would need. The unique keys differ, or the two jobs would compete for one key.
    NewJob n = request("same");
    n.notes = R"({"topic":"orders","subscription":"billing"})";
    n.result_ttl_ms = 60000;
    n.unique_key = std::move(unique);
    return enqueue(n);
  };
  const Job by_move = make("u1");
  const Job by_script = make("u2");
  // The shared move is not part of the Storage interface. A cast to a reference throws
  // std::bad_cast if the backend is of another type, so the test cannot go on with the wrong
  // store.
  auto& redis_store = dynamic_cast<storage::redis::RedisStorage&>(storage());
  Job cancelled = by_move;
  cancelled.status = JobStatus::Cancelled;
  cancelled.completed_at = now_ms();
  // The second argument is the status the job had so far. The copy already says Cancelled and can
  // no longer tell which live set it has to leave.
  ASSERT_OK(redis_store.archive_job(cancelled, JobStatus::Pending));
  // On this side the unique key is released in a separate call, whereas cancel_job below does its
  // whole work in one.
  ASSERT_OK(redis_store.release_unique_key(cancelled.namespace_, *cancelled.unique_key, cancelled.id));
  ASSERT_OK_AND_ASSIGN(bool done, storage().cancel_job(by_script.id, std::nullopt));
  ASSERT_TRUE(done);

  const auto a = footprint(raw(), redis_space()->prefix(), by_move.id);
  const auto b = footprint(raw(), redis_space()->prefix(), by_script.id);
  EXPECT_EQ(a, b);
  // Two equal footprints could both lack the expiry entry. With a lifetime of 60000 the job must
  // be in that index, so this is checked on its own.
  EXPECT_TRUE(a.contains("archived:expiry zset"));
  // The footprints compare key names and memberships, not contents, so the main fields of both
  // archived documents are compared here.
  const Job x = find(by_move.id);
  const Job y = find(by_script.id);
  EXPECT_EQ(x.status, y.status);
  EXPECT_EQ(x.notes, y.notes);
  EXPECT_EQ(x.payload, y.payload);
}

// Registers the suite for the Redis backend; without it the TEST_P bodies above would not run.
KESTAL_REDIS_BACKEND(RedisJobStateTest);

}  // namespace
}  // namespace kestal
