// The maintenance scans on Redis: deadlines and claim owners at their
// boundaries, the bulk cancellations, and moves that leave alone a job
// claimed between the read and the move, so that no status set drifts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <thread>

#include "job_factory.hpp"
#include "redis_maint_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

using kestal::testing::kNow;

class RedisMaintenanceTest : public RedisMaintTest {
 protected:
  Job running(std::optional<std::int64_t> started_at, std::int64_t timeout_ms,
              std::optional<std::string> ns = std::nullopt) {
    Job j = job("q", "t", std::move(ns));
    j.status = JobStatus::Running;
    j.started_at = started_at;
    j.timeout_ms = timeout_ms;
    put_live(j);
    return j;
  }
  std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RedisMaintenanceTest, TimedOutDeadlinesAtTheirBoundaries) {
  const Job at_deadline = running(kNow - 100, 100);
  const Job past = running(kNow - 101, 100);
  const Job unstarted = running(std::nullopt, 1);
  const Job overflowing = running(kNow, INT64_MAX);
  const Job other_ns = running(kNow - 500, 1, std::string("b"));
  const Job in_ns = running(kNow - 500, 1, std::string("a"));
  // Indexed as running while its document says Pending: still a deadline.
  Job stale = job();
  stale.started_at = kNow - 500;
  stale.timeout_ms = 1;
  put_live(stale);
  raw().cmd({"SMOVE", keys().status_set(JobStatus::Pending), keys().status_set(JobStatus::Running), stale.id});

  auto all = store().list_timed_out_jobs(kNow, std::nullopt);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> want{past.id, overflowing.id, other_ns.id, in_ns.id, stale.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids(*all), want);

  auto scoped = store().list_timed_out_jobs(kNow, std::string("a"));
  ASSERT_TRUE(scoped) << scoped.error().message();
  EXPECT_EQ(ids(*scoped), std::vector<std::string>{in_ns.id});
  (void)at_deadline;
  (void)unstarted;
}

TEST_F(RedisMaintenanceTest, OrphanedClaimsSplitTheOwnerAtTheLastColon) {
  struct Case {
    const char* what;
    std::optional<std::string> claim;
    bool orphaned;
    std::string owner;
  };
  const Case cases[] = {
      {"claim of a live worker", "live:1:123.45", false, ""},
      {"owner holding colons", "host:9:dead:1700.7", true, "host:9:dead"},
      {"claim without a colon", "lonely", true, "lonely"},
      {"no claim", std::nullopt, false, ""},
  };
  std::vector<std::pair<std::string, const Case*>> made;
  for (const auto& c : cases) {
    Job j = running(kNow, 1000);
    if (c.claim) raw().cmd({"SET", key("exec_claim:" + j.id), *c.claim});
    made.emplace_back(j.id, &c);
  }
  // Indexed as running, claimed by a dead worker, but its document says Pending.
  Job pending = job();
  put_live(pending);
  raw().cmd({"SMOVE", keys().status_set(JobStatus::Pending), keys().status_set(JobStatus::Running), pending.id});
  raw().cmd({"SET", key("exec_claim:" + pending.id), "gone:1"});

  const std::vector<std::string> live{"live:1", "other"};
  auto got = store().list_orphaned_claims(live, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  for (const auto& [id, c] : made) {
    SCOPED_TRACE(c->what);
    auto it = std::find_if(got->begin(), got->end(), [&](const auto& p) { return p.first.id == id; });
    ASSERT_EQ(it != got->end(), c->orphaned);
    if (c->orphaned) {
      EXPECT_EQ(it->second, c->owner);
    }
  }
  EXPECT_EQ(got->size(), 2u);
  auto none = store().list_orphaned_claims({}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto other_ns = store().list_orphaned_claims(live, std::string("ns"));
  ASSERT_TRUE(other_ns);
  EXPECT_TRUE(other_ns->empty());
}

TEST_F(RedisMaintenanceTest, BulkCancellationsArchivePendingJobsOnly) {
  const std::int64_t now = now_ms();
  Job at_now = job("q", "t");
  at_now.expires_at = now;
  Job expired = job("q", "t");
  expired.expires_at = now - 1;
  Job running_expired = job("q", "t");
  running_expired.status = JobStatus::Running;
  running_expired.expires_at = now - 1;
  for (const auto* j : {&at_now, &expired, &running_expired}) put_live(*j);

  auto n = store().expire_pending_jobs(now);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  auto gone = store().get_job(expired.id, std::nullopt);
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->status, JobStatus::Cancelled);
  EXPECT_EQ((*gone)->error, "expired");
  EXPECT_FALSE(raw().get(keys().job(expired.id)));
  EXPECT_FALSE(raw().score(keys().queue_pending("q"), expired.id));
  EXPECT_TRUE(in_set(keys().archived_status_set(JobStatus::Cancelled), expired.id));
  EXPECT_TRUE(raw().get(keys().job(at_now.id)));
  EXPECT_TRUE(in_set(keys().status_set(JobStatus::Running), running_expired.id));

  // A task of one Pending and one Running job: the running one keeps running.
  Job a = job("q", "task-a");
  Job b = job("q", "task-a");
  b.status = JobStatus::Running;
  put_live(a);
  put_live(b);
  auto revoked = store().revoke_task("task-a");
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(*revoked, 1u);
  EXPECT_EQ(store().get_job(a.id, std::nullopt).value()->error, "revoked");
  EXPECT_EQ(store().get_job(b.id, std::nullopt).value()->status, JobStatus::Running);

  EXPECT_EQ(store().purge_queue("empty").value_or(9), 0u);
  auto purged = store().purge_queue("q");
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, 1u);  // at_now; the two running jobs stay
  EXPECT_EQ(store().get_job(at_now.id, std::nullopt).value()->error, "purged");
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 0);
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Running)}), 2);
}

// Expiry reads the due entries of its index. A store written before the index
// existed is indexed by the first pass; from then on a Pending job's entry is
// written at enqueue and leaves when the job is archived, so a pass never
// reads the other Pending documents (an unreadable one does not stop it).
TEST_F(RedisMaintenanceTest, ExpiryReadsOnlyTheDueEntriesOfItsIndex) {
  const std::int64_t now = now_ms();
  const std::string index = key("jobs:expiry");
  // Written as an older store left them: no index entries.
  Job old_due = job();
  old_due.expires_at = now - 5;
  Job old_later = job();
  old_later.expires_at = now + 60'000;
  Job old_none = job();
  for (const auto* j : {&old_due, &old_later, &old_none}) put_live(*j);

  auto first = store().expire_pending_jobs(now);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(store().get_job(old_due.id, std::nullopt).value()->error, "expired");
  EXPECT_FALSE(raw().score(index, old_due.id)) << "an archived job leaves the index";
  EXPECT_EQ(raw().score(index, old_later.id), static_cast<double>(now + 60'000));
  EXPECT_FALSE(raw().score(index, old_none.id));

  // Enqueued jobs enter the index by every enqueue path.
  struct Case {
    const char* path;
    std::function<Result<Job>(const NewJob&)> enqueue;
  };
  const std::vector<Case> cases = {
      {"insert", [&](const NewJob& n) { return store().insert_job(n); }},
      {"batch",
       [&](const NewJob& n) -> Result<Job> {
         KESTAL_TRY_ASSIGN(auto v, store().enqueue_batch(std::vector<NewJob>{n}));
         return v.front();
       }},
      {"unique",
       [&](const NewJob& n) -> Result<Job> {
         NewJob u = n;
         u.unique_key = "u-" + std::to_string(n.priority);
         KESTAL_TRY_ASSIGN(auto e, store().enqueue_unique(u));
         return e.job;
       }},
      {"unique batch",
       [&](const NewJob& n) -> Result<Job> {
         NewJob u = n;
         u.unique_key = "ub-" + std::to_string(n.priority);
         KESTAL_TRY_ASSIGN(auto v, store().enqueue_unique_batch(std::vector<NewJob>{u}));
         return v.front();
       }},
      {"debounced",
       [&](const NewJob& n) -> Result<Job> {
         NewJob d = n;
         d.debounce_key = "d-" + std::to_string(n.priority);
         return store().enqueue_debounced(d, DebounceOptions{std::nullopt, 1, 1, false});
       }},
  };
  std::vector<std::string> due_ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    NewJob n;
    n.queue = "q";
    n.task_name = "t";
    n.priority = static_cast<std::int32_t>(i);
    n.expires_at = now - 1;
    auto got = cases[i].enqueue(n);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(raw().score(index, got->id), static_cast<double>(now - 1));
    due_ids.push_back(got->id);
  }
  // A Pending document that does not read back, with no index entry: the
  // pass never reads it.
  raw().cmd({"SET", keys().job("broken"), "{not a job"});
  raw().cmd({"SADD", keys().status_set(JobStatus::Pending), "broken"});
  // An entry whose job is gone leaves; a Running job keeps its entry.
  raw().cmd({"ZADD", index, std::to_string(now - 1), "vanished"});
  Job running = job();
  running.status = JobStatus::Running;
  running.expires_at = now - 1;
  put_live(running);
  raw().cmd({"ZADD", index, std::to_string(now - 1), running.id});

  auto second = store().expire_pending_jobs(now);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, due_ids.size());
  for (const auto& id : due_ids) {
    EXPECT_EQ(store().get_job(id, std::nullopt).value()->status, JobStatus::Cancelled) << id;
    EXPECT_FALSE(raw().score(index, id)) << id;
  }
  EXPECT_FALSE(raw().score(index, "vanished"));
  EXPECT_TRUE(raw().score(index, running.id));
  EXPECT_TRUE(raw().score(index, old_later.id));
  EXPECT_EQ(store().expire_pending_jobs(now).value_or(9), 0u);
}

TEST_F(RedisMaintenanceTest, AnOlderStoreIsIndexedForExpiryAFewPagesAPass) {
  // Written as an older store left them: Pending jobs with an expiry time and
  // no expiry index. A pass indexes some 10,000 of them, so that it never
  // holds its worker for long; the next ones go on from where it stopped.
  constexpr std::size_t kJobs = 12000;
  const std::int64_t later = now_ms() + 3'600'000;
  NewJob n;
  n.queue = "old";
  n.task_name = "t";
  n.expires_at = later;
  ASSERT_TRUE(store().enqueue_batch(std::vector<NewJob>(kJobs, n)));
  const std::string index = key("jobs:expiry");
  raw().cmd({"DEL", index, key("jobs:expiry:indexed")});

  ASSERT_TRUE(store().expire_pending_jobs(now_ms()));
  const std::int64_t after_one = raw().integer({"ZCARD", index});
  EXPECT_GT(after_one, 0);
  EXPECT_LT(after_one, static_cast<std::int64_t>(kJobs));
  EXPECT_FALSE(raw().get(key("jobs:expiry:indexed")));
  for (int pass = 0; pass < 10 && !raw().get(key("jobs:expiry:indexed")); ++pass)
    ASSERT_TRUE(store().expire_pending_jobs(now_ms()));
  EXPECT_TRUE(raw().get(key("jobs:expiry:indexed")));
  EXPECT_FALSE(raw().get(key("jobs:expiry:cursor")));
  EXPECT_EQ(raw().integer({"ZCARD", index}), static_cast<std::int64_t>(kJobs));
}

TEST_F(RedisMaintenanceTest, CancelledJobsTakeTheirWaitingDependentsAlong) {
  NewJob parent;
  parent.queue = "doomed";
  parent.task_name = "t";
  auto a = store().insert_job(parent);
  ASSERT_TRUE(a) << a.error().message();
  NewJob child;
  child.queue = "other";
  child.task_name = "t";
  child.depends_on = {a->id};
  auto b = store().insert_job(child);
  ASSERT_TRUE(b) << b.error().message();
  NewJob grandchild = child;
  grandchild.depends_on = {b->id};
  auto c = store().insert_job(grandchild);
  ASSERT_TRUE(c) << c.error().message();

  auto n = store().purge_queue("doomed");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  // Directly or not, each names the job whose cancellation reached it.
  for (const auto& [id, why] : {std::pair{b->id, a->id}, std::pair{c->id, a->id}}) {
    auto got = store().get_job(id, std::nullopt);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->status, JobStatus::Cancelled);
    EXPECT_EQ((*got)->error, "dependency cancelled: " + why);
  }
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 0);
}

TEST_F(RedisMaintenanceTest, PurgeRacingAClaimerNeverArchivesARunningJob) {
  constexpr int kJobs = 600;
  std::vector<NewJob> batch(kJobs);
  for (auto& n : batch) {
    n.queue = "race";
    n.task_name = "t";
    n.timeout_ms = 1000;
  }
  auto stored = store().enqueue_batch(batch);
  ASSERT_TRUE(stored) << stored.error().message();

  // A claimer on its own connection: one atomic step per job, Pending to
  // Running in the document and in the indexes.
  const std::string claim = R"(
    local id = redis.call('ZPOPMIN', KEYS[1])[1]
    if not id then return 0 end
    local doc = redis.call('GET', ARGV[1] .. id)
    if not doc then return 1 end
    local running = string.gsub(doc, '"status":"Pending"', '"status":"Running"')
    redis.call('SET', ARGV[1] .. id, running)
    redis.call('SMOVE', KEYS[2], KEYS[3], id)
    return 1)";
  std::atomic<bool> stop{false};
  std::thread claimer([&] {
    testing::RawRedis own(space_.url());
    while (!stop.load()) {
      auto r = own.cmd({"EVAL", claim, "3", keys().queue_pending("race"), keys().status_set(JobStatus::Pending),
                        keys().status_set(JobStatus::Running), keys().job_prefix()});
      if (r.integer == 0) break;
    }
  });
  std::uint64_t purged = 0;
  for (int round = 0; round < 50; ++round) {
    auto n = store().purge_queue("race");
    ASSERT_TRUE(n) << n.error().message();
    purged += *n;
  }
  stop = true;
  claimer.join();
  auto n = store().purge_queue("race");
  ASSERT_TRUE(n);
  purged += *n;

  // Every job is either archived Cancelled or live and Running, never both,
  // and every running id still has its document.
  const auto running_ids = raw().strings({"SMEMBERS", keys().status_set(JobStatus::Running)});
  for (const auto& id : running_ids) {
    auto doc = raw().get(keys().job(id));
    ASSERT_TRUE(doc) << id;
    EXPECT_NE(doc->find("\"Running\""), std::string::npos);
    EXPECT_FALSE(raw().get(keys().archived(id)));
  }
  EXPECT_EQ(raw().integer({"SCARD", keys().archived_status_set(JobStatus::Cancelled)}),
            static_cast<std::int64_t>(purged));
  EXPECT_EQ(running_ids.size() + purged, static_cast<std::size_t>(kJobs));
  EXPECT_EQ(raw().integer({"SCARD", keys().status_set(JobStatus::Pending)}), 0);
}

TEST_F(RedisMaintenanceTest, ArchiveOldJobsMovesFinishedJobsBeforeTheCutoff) {
  struct Case {
    JobStatus status;
    std::optional<std::int64_t> completed_at;
    bool moved;
  };
  const Case cases[] = {
      {JobStatus::Complete, kNow - 1, true},   {JobStatus::Dead, kNow - 1, true},
      {JobStatus::Cancelled, kNow - 1, true},  {JobStatus::Failed, kNow - 1, true},
      {JobStatus::Complete, kNow, false},      {JobStatus::Complete, std::nullopt, false},
  };
  std::vector<Job> made;
  for (const auto& c : cases) {
    Job j = job();
    j.status = c.status;
    j.completed_at = c.completed_at;
    put_live(j);
    made.push_back(j);
  }
  auto n = store().archive_old_jobs(kNow);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(raw().get(keys().archived(made[i].id)).has_value(), cases[i].moved);
    EXPECT_EQ(raw().get(keys().job(made[i].id)).has_value(), !cases[i].moved);
    EXPECT_EQ(in_set(keys().status_set(cases[i].status), made[i].id), !cases[i].moved);
    EXPECT_EQ(in_set(keys().archived_status_set(cases[i].status), made[i].id), cases[i].moved);
  }
}

}  // namespace
}  // namespace kestal::storage::redis
