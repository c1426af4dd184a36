// Task logs, job error lists and the archive purges on Redis: reads and
// filters, purge bounds and counts, error lists trimmed without losing
// records appended meanwhile, and the retention of archived jobs with the
// expiry index and its one-time backfill.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "job_factory.hpp"
#include "kestal/storage/history_store.hpp"
#include "redis_maint_fixtures.hpp"

namespace kestal::storage::redis {
namespace {

// Tests here drive the store through its public calls, then read or seed the same keys with raw()
// commands. The helpers exist because the store's own writes take no time argument: they place a
// log line or an error record at a chosen time. The key names must therefore stay equal to the
// ones the store uses.
class RedisHistoryOpsTest : public RedisMaintTest {
 protected:
  // Reduces entries to their messages in the order received, so one comparison checks both the
  // selection and the sorting.
  std::vector<std::string> messages(const std::vector<LogEntry>& v) {
    std::vector<std::string> out;
    for (const auto& l : v) out.push_back(l.message);
    return out;
  }
  // Writes a line and puts it at `at`.
  void log_at(std::string job_id, std::string task, std::string level, std::string msg, std::int64_t at,
              std::optional<std::string> ns = std::nullopt) {
    ASSERT_TRUE(store().write_task_log(job_id, task, level, msg, std::nullopt, ns));
    // The line just written is found as the member with the highest score in the job's index. This
    // holds while the job's earlier lines were moved to times below the one the store stamps; a
    // line placed further ahead would be picked up again instead.
    auto ids = raw().strings({"ZREVRANGE", key("logs:by_job:" + job_id), "0", "0"});
    ASSERT_EQ(ids.size(), 1u);
    const std::string id = ids[0];
    auto doc = LogEntry::deserialize(*raw().get(key("log:" + id)));
    ASSERT_TRUE(doc);
    doc->logged_at = at;
    std::string json;
    doc->serialize(json);
    // The time is held three times: in the document and as the score in both indexes. ZADD on an
    // existing member changes its score without adding an entry, so all three agree afterwards and
    // range reads see the line at `at`.
    raw().cmd({"SET", key("log:" + id), json});
    raw().cmd({"ZADD", key("logs:all"), std::to_string(at), id});
    raw().cmd({"ZADD", key("logs:by_job:" + job_id), std::to_string(at), id});
  }
  // Appends the record straight to the job's list, so list order is call order whatever the
  // attempt numbers or times are.
  void error_at(const std::string& job_id, std::int32_t attempt, std::int64_t at) {
    JobError e{new_uuid(), job_id, attempt, "e" + std::to_string(attempt), at};
    std::string json;
    e.serialize(json);
    raw().cmd({"RPUSH", key("job_errors:" + job_id), json});
    // LT lowers an existing score but never raises it, and still adds a new member. Records at
    // kNow, kNow + 1 and kNow + 2 therefore leave the job at kNow, its oldest error.
    raw().cmd({"ZADD", key("errors:oldest"), "LT", std::to_string(at), job_id});
  }
};

using kestal::testing::kNow;

// Four lines at kNow - 1, kNow, kNow + 1 and kNow + 2 serve every query case, because the queries
// change nothing. The purge comes last since it removes two of them.
TEST_F(RedisHistoryOpsTest, TaskLogsReadFilterAndPurge) {
  log_at("j1", "t", "info", "old", kNow - 1);
  log_at("j1", "t", "info", "at-since", kNow);
  log_at("j2", "t", "error", "t-error", kNow + 1, std::string("ns"));
  log_at("j3", "u", "error", "u-error", kNow + 2, std::string("ns"));
  struct Case {
    const char* what;
    std::optional<std::string> task;
    std::optional<std::string> level;
    std::int64_t since;
    std::int64_t limit;
    std::optional<std::string> ns;
    std::vector<std::string> want;
  };
  // With `since` at kNow the line "old" at kNow - 1 drops out and "at-since" stays. With kNow - 5
  // all four lines are in range, so a limit of 2 leaves the ones at kNow + 2 and kNow + 1. Limits
  // of zero or below give an empty result, not an error.
  const Case cases[] = {
      {"since is inclusive", std::nullopt, std::nullopt, kNow, 10, std::nullopt, {"u-error", "t-error", "at-since"}},
      {"level", std::nullopt, std::string("error"), kNow, 10, std::nullopt, {"u-error", "t-error"}},
      {"task and level", std::string("t"), std::string("error"), kNow, 10, std::nullopt, {"t-error"}},
      {"namespace", std::nullopt, std::nullopt, kNow - 5, 10, std::string("ns"), {"u-error", "t-error"}},
      {"limit keeps the newest", std::nullopt, std::nullopt, kNow - 5, 2, std::nullopt, {"u-error", "t-error"}},
      {"filtered limit", std::nullopt, std::string("error"), kNow - 5, 1, std::nullopt, {"u-error"}},
      {"level matching nothing", std::nullopt, std::string("debug"), 0, 10, std::nullopt, {}},
      {"limit 0", std::nullopt, std::nullopt, kNow - 5, 0, std::nullopt, {}},
      {"negative limit", std::nullopt, std::string("info"), kNow - 5, -1, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = store().query_task_logs(c.task, c.level, c.since, c.limit, c.ns);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(messages(*got), c.want);
  }
  // Reading one job's lines goes oldest first, the reverse of query_task_logs. A limit of 1 hence
  // returns "old", not the newest line.
  EXPECT_EQ(messages(store().get_task_logs("j1", std::nullopt, 100).value()),
            (std::vector<std::string>{"old", "at-since"}));
  EXPECT_EQ(messages(store().get_task_logs("j1", std::nullopt, 1).value()), (std::vector<std::string>{"old"}));
  // The lines of j1 were written without a namespace, so asking for "ns" matches none of them.
  EXPECT_TRUE(store().get_task_logs("j1", std::string("ns"), 100).value().empty());
  EXPECT_TRUE(store().get_task_logs("none", std::nullopt, 100).value().empty());

  // A line logged exactly at the cutoff is counted and purged.
  EXPECT_EQ(store().count_task_logs_before(kNow).value_or(0), 2u);
  // The two lines are "old" at kNow - 1 and "at-since" at kNow, the same two the count reported. A
  // failed call would turn into 0 here and miss the expected 2.
  EXPECT_EQ(purge_task_logs(store(), kNow).value_or(0), 2u);
  EXPECT_TRUE(store().get_task_logs("j1", std::nullopt, 100).value().empty());
  // The per-job index has to be emptied together with the documents, or it would go on naming
  // lines that no longer exist.
  EXPECT_EQ(raw().integer({"ZCARD", key("logs:by_job:j1")}), 0);
  EXPECT_EQ(messages(store().query_task_logs(std::nullopt, std::nullopt, 0, 10, std::nullopt).value()),
            (std::vector<std::string>{"u-error", "t-error"}));
}

// A thousand lines are written with one MSET and one ZADD instead of a store call for each. They
// are entered in logs:all but not in a per-job index, so the purge must also cope with lines that
// index does not hold.
TEST_F(RedisHistoryOpsTest, TaskLogPurgeRunsInBatchesOfFiveHundred) {
  std::vector<std::string> cmd_set{"MSET"};
  std::vector<std::string> cmd_all{"ZADD", key("logs:all")};
  for (int i = 0; i < 1000; ++i) {
    // The times run from kNow down to kNow - 999, which puts every line at or before the cutoff
    // kNow, the first one exactly on it.
    LogEntry l{"l" + std::to_string(i), "j", "t", "info", "m", std::nullopt, kNow - i, std::nullopt};
    std::string json;
    l.serialize(json);
    cmd_set.push_back(key("log:" + l.id));
    cmd_set.push_back(json);
    cmd_all.push_back(std::to_string(l.logged_at));
    cmd_all.push_back(l.id);
  }
  raw().cmd(cmd_set);
  raw().cmd(cmd_all);
  // A single batch stops at 500 although 1000 lines qualify. The looping purge then takes what is
  // left and returns its own total, again 500; another batch size would change both numbers.
  EXPECT_EQ(store().purge_task_logs_batch(kNow).value_or(0), 500u);
  EXPECT_EQ(purge_task_logs(store(), kNow).value_or(0), 500u);
  EXPECT_EQ(raw().integer({"ZCARD", key("logs:all")}), 0);
}

// The appended attempts are 2, 1, 2 at kNow, kNow + 1 and kNow + 2. Sorted by attempt, the read
// gives kNow + 1, kNow, kNow + 2.
TEST_F(RedisHistoryOpsTest, JobErrorsOrderNamespaceAndMalformedRecords) {
  error_at("j", 2, kNow);
  error_at("j", 1, kNow + 1);
  error_at("j", 2, kNow + 2);
  auto got = store().get_job_errors("j", std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].attempt, 1);
  EXPECT_EQ((*got)[1].failed_at, kNow);  // equal attempts keep their append order
  EXPECT_EQ((*got)[2].failed_at, kNow + 2);

  // With a namespace, only a job of that namespace is written and read.
  Job mine = job("q", "t", std::string("a"));
  put_live(mine);
  // Recording under a namespace the job does not belong to reports success and writes nothing, so
  // the result alone does not tell whether a record was stored.
  ASSERT_TRUE(store().record_job_error(mine.id, 1, "x", std::string("b")));
  EXPECT_FALSE(raw().get(key("job_errors:" + mine.id)).has_value());
  // EXISTS answers for a key of any type. GET reads strings, while an error list is a Redis list.
  EXPECT_EQ(raw().integer({"EXISTS", key("job_errors:" + mine.id)}), 0);
  ASSERT_TRUE(store().record_job_error(mine.id, 1, "x", std::string("a")));
  EXPECT_EQ(store().get_job_errors(mine.id, std::string("a")).value().size(), 1u);
  EXPECT_TRUE(store().get_job_errors(mine.id, std::string("b")).value().empty());
  EXPECT_TRUE(raw().score(key("errors:oldest"), mine.id));

  // A malformed record fails the read; the purge drops it uncounted.
  raw().cmd({"RPUSH", key("job_errors:j"), "{bad"});
  // One unreadable record fails the whole read, even though three good ones stand beside it. They
  // are not returned in part.
  auto bad = store().get_job_errors("j", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Json);
  // This cutoff is exclusive, unlike the one for task logs: of the three good records just the one
  // at kNow lies before kNow + 1. The fallback 9 makes a failed call differ from the expected
  // count.
  EXPECT_EQ(store().count_job_errors_before(kNow + 1).value_or(9), 1u);
  EXPECT_EQ(purge_job_errors(store(), kNow + 1).value_or(9), 1u);
  // The record at the cutoff and the later one stay, in order.
  auto kept = store().get_job_errors("j", std::nullopt);
  // That the read succeeds again shows the malformed record went with the purge, although the
  // purge reported a count of 1.
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].failed_at, kNow + 1);
  // The index score has to rise from kNow to kNow + 1, the oldest record left. An update with LT
  // could not do that, so the purge must set the score anew.
  EXPECT_EQ(*raw().score(key("errors:oldest"), "j"), static_cast<double>(kNow + 1));
  // A list whose records are all old is deleted, and leaves the index.
  EXPECT_EQ(purge_job_errors(store(), kNow + 10).value_or(0), 2u);
  EXPECT_EQ(raw().integer({"EXISTS", key("job_errors:j")}), 0);
  EXPECT_FALSE(raw().score(key("errors:oldest"), "j"));
  // With the job out of the index a second purge finds nothing. The fallback is 9 so that a
  // failure cannot pass as this zero.
  EXPECT_EQ(purge_job_errors(store(), kNow + 10).value_or(9), 0u);
}

// A writer thread keeps appending to the lists that the main thread trims. The old records must be
// counted exactly once and every new one must still be there at the end.
TEST_F(RedisHistoryOpsTest, PurgingErrorsNeverLosesRecordsAppendedMeanwhile) {
  constexpr int kJobs = 50;
  for (int j = 0; j < kJobs; ++j)
    for (int a = 0; a < 4; ++a) error_at("job" + std::to_string(j), a, kNow - 1000 + a);
  // The cutoff lies one millisecond before the present, so records the writer adds from here on
  // are stamped later and never qualify. The seeded ones at kNow - 1000 to kNow - 997 are meant to
  // lie before it.
  const std::int64_t cutoff = now_ms() - 1;
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    // The thread opens a store of its own, so its appends and the purges do not go through one
    // shared store object.
    auto own = open_again();
    // At least two full rounds run even when the purges finish first, so there are always 100 or
    // more new records. The stop flag is looked at between rounds only.
    for (int round = 0; !stop.load() || round < 2; ++round)
      for (int j = 0; j < kJobs; ++j) {
        ASSERT_TRUE(own->record_job_error("job" + std::to_string(j), 100 + round, "new", std::nullopt));
        ++appended;
      }
  });
  std::uint64_t purged = 0;
  for (int i = 0; i < 20; ++i) {
    auto n = purge_job_errors(store(), cutoff);
    ASSERT_TRUE(n) << n.error().message();
    purged += *n;
  }
  stop = true;
  // The join comes before the lists are read, so that neither the lists nor the counter can change
  // during the comparison.
  writer.join();
  // Fifty jobs with four old records each make 200, summed over all twenty passes. A record
  // counted in two passes or missed by all would change the sum.
  EXPECT_EQ(purged, static_cast<std::uint64_t>(4 * kJobs));
  std::int64_t left = 0;
  for (int j = 0; j < kJobs; ++j) {
    auto errors = store().get_job_errors("job" + std::to_string(j), std::nullopt);
    ASSERT_TRUE(errors);
    for (const auto& e : *errors) EXPECT_GE(e.failed_at, cutoff);
    left += static_cast<std::int64_t>(errors->size());
  }
  // A purge that read a list and wrote the remainder back would lose whatever was appended in
  // between, and `left` would fall short of the counter.
  EXPECT_EQ(left, appended.load());
}

// Each job is judged twice, with its own lifetime alone and with an added completion window. The
// same six jobs are built anew for both rounds.
TEST_F(RedisHistoryOpsTest, ArchivedRetentionByLifetimeAndWindow) {
  const std::int64_t now = now_ms();
  const std::int64_t cutoff = now - 1000;
  struct Case {
    const char* what;
    std::optional<std::int64_t> completed_at;
    std::optional<std::int64_t> ttl;
    bool without_window;
    bool with_window;
  };
  // A job expires when completion plus lifetime lies before now: now - 11 + 10 is now - 1 and
  // goes, now - 10 + 10 equals now and stays. A job with a lifetime follows that and ignores the
  // window, so cutoff - 5 with 100000 stays. INT64_MAX would overflow the sum, and that job must
  // be kept, not treated as expired.
  const Case cases[] = {
      {"lifetime runs out one ms before now", now - 11, 10, true, true},
      {"lifetime runs out at now", now - 10, 10, false, false},
      {"before the cutoff with a running lifetime", cutoff - 5, 100000, false, false},
      {"no lifetime, before the cutoff", cutoff - 1, std::nullopt, false, true},
      {"no lifetime, at the cutoff", cutoff, std::nullopt, false, false},
      {"lifetime past the signed range", cutoff - 1, INT64_MAX, false, false},
  };
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "with a window" : "without a window");
    std::vector<Job> made;
    std::uint64_t want = 0;
    for (const auto& c : cases) {
      Job j = job();
      j.status = JobStatus::Complete;
      j.completed_at = c.completed_at;
      j.result_ttl_ms = c.ttl;
      put_archived(j);
      made.push_back(j);
      // The expected total comes from the same table as the checks on each job: 1 without a
      // window, 2 with one.
      want += (windowed ? c.with_window : c.without_window) ? 1 : 0;
    }
    // Marks the one-time backfill as done, so the purge works from the index entries put_archived
    // made and does not walk older archives first.
    raw().cmd({"SET", key("archived:expiry:backfilled"), "1"});
    const std::optional<std::int64_t> cut = windowed ? std::optional<std::int64_t>(cutoff) : std::nullopt;
    // The count must agree with the purge that follows, so it is taken while all six jobs are
    // still there. The fallback 99 cannot equal 1 or 2.
    EXPECT_EQ(store().count_archived_purgeable(cut, now).value_or(99), want);
    auto n = purge_archived_retention(store(), cut, now);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, want);
    // Jobs were pushed in table order, so made[i] belongs to cases[i].
    for (std::size_t i = 0; i < made.size(); ++i) {
      SCOPED_TRACE(cases[i].what);
      const bool gone = windowed ? cases[i].with_window : cases[i].without_window;
      EXPECT_EQ(raw().get(keys().archived(made[i].id)).has_value(), !gone);
      // Document, general index and status set must agree: a purged job leaves all three, a kept
      // one stays in all three.
      EXPECT_EQ(raw().score(key("archived:all"), made[i].id).has_value(), !gone);
      EXPECT_EQ(in_set(keys().archived_status_set(JobStatus::Complete), made[i].id), !gone);
    }
    // Deletes the documents but leaves their index entries, which sets up the orphaned ids for the
    // next purge. Raising `now` by 1'000'000'000 then puts the lifetime of 100000 in the past as
    // well.
    for (const auto& j : made) raw().cmd({"DEL", keys().archived(j.id)});
    // Ids whose document is gone leave the indexes uncounted.
    EXPECT_EQ(purge_archived_retention(store(), cut, now + 1'000'000'000).value_or(9), 0u);
    EXPECT_EQ(raw().integer({"ZCARD", key("archived:expiry")}), 0);
    if (windowed) {
      // Checked with a window only, since without a cutoff there is no completion-time range the
      // purge has to clear.
      EXPECT_EQ(raw().integer({"ZCOUNT", key("archived:all"), "-inf", "(" + std::to_string(cutoff)}), 0);
    }
    // The general index is removed so that the second round does not meet ids left from the first.
    raw().cmd({"DEL", key("archived:all")});
  }
}

TEST_F(RedisHistoryOpsTest, ExpiryBackfillIndexesOldArchivesOncePageByPage) {
  const std::int64_t now = now_ms();
  // Archived before the expiry index existed: no entry in archived:expiry.
  for (int i = 0; i < 1200; ++i) {
    Job j = job();
    j.status = JobStatus::Complete;
    j.completed_at = now - 100;
    // Even numbers get a lifetime of 10, which ran out at now - 90; odd ones get none. That makes
    // 600 jobs to purge and 600 to keep.
    j.result_ttl_ms = i % 2 == 0 ? std::optional<std::int64_t>(10) : std::nullopt;
    raw().cmd({"SET", keys().archived(j.id), j.to_json()});
    raw().cmd({"ZADD", key("archived:all"), std::to_string(now - 100), j.id});
  }
  int calls = 0;
  std::uint64_t purged = 0;
  // Each call does a share of the backfill and may purge as well, so its count is added up. The
  // bound of 100 calls ends the loop if the finished mark never appears.
  while (!raw().get(key("archived:expiry:backfilled")) && calls < 100) {
    auto n = store().purge_completed_ttl_batch(now);
    ASSERT_TRUE(n) << n.error().message();
    purged += *n;
    ++calls;
  }
  // More than one call shows that the walk over the 1200 archives is split into pages. The cursor
  // that links the pages must be gone once the mark is set.
  EXPECT_GT(calls, 1);
  EXPECT_LT(calls, 100);
  EXPECT_FALSE(raw().get(key("archived:expiry:cursor")));
  // Expired jobs may still be waiting when the backfill ends, and this purge takes them. The total
  // must be 600 however the work was divided between the calls.
  purged += purge_archived_retention(store(), std::nullopt, now).value_or(0);
  EXPECT_EQ(purged, 600u);
  EXPECT_EQ(raw().integer({"ZCARD", key("archived:all")}), 600);

  raw().cmd({"DEL", key("archived:expiry:backfilled")});
  raw().cmd({"SET", key("archived:expiry:cursor"), "x1"});
  // With the mark removed the backfill runs again and meets a cursor that is not a number. The
  // call reports a Redis error and does not quietly start over.
  auto bad = store().purge_completed_ttl_batch(now);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Kind::Redis);
}

TEST_F(RedisHistoryOpsTest, PurgeCompletedTakesErrorListsAndRetentionLeavesThem) {
  const std::int64_t now = now_ms();
  Job complete = job();
  complete.status = JobStatus::Complete;
  complete.completed_at = now - 100;
  complete.unique_key = "u1";
  Job dead = job();
  dead.status = JobStatus::Dead;
  dead.completed_at = now - 100;
  Job fresh = job();
  fresh.status = JobStatus::Complete;
  fresh.completed_at = now;
  // Each job gets its own error list, so the two purges can be told apart by what they do with it.
  for (const auto* j : {&complete, &dead, &fresh}) {
    put_archived(*j);
    error_at(j->id, 1, now - 200);
  }
  raw().cmd({"SET", keys().unique(std::nullopt, "u1"), complete.id});
  raw().cmd({"SADD", keys().depends_on(complete.id), "x"});
  // At the cutoff now - 50 the Complete job and the Dead job are both old enough, but this purge
  // takes Complete ones; the fresh job finished too late. Hence the count of 1.
  auto n = purge_completed(store(), now - 50);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(raw().get(keys().archived(complete.id)));
  EXPECT_EQ(raw().integer({"EXISTS", key("job_errors:" + complete.id)}), 0);
  // The purged job also leaves its dependency set and its unique key, so the key "u1" no longer
  // points at an id that is gone.
  EXPECT_EQ(raw().integer({"EXISTS", keys().depends_on(complete.id)}), 0);
  EXPECT_FALSE(raw().get(keys().unique(std::nullopt, "u1")));
  EXPECT_TRUE(raw().get(keys().archived(dead.id)));
  EXPECT_TRUE(raw().get(keys().archived(fresh.id)));

  // The window purge takes the Dead job too, and leaves its error list.
  raw().cmd({"SET", key("archived:expiry:backfilled"), "1"});
  EXPECT_EQ(purge_archived_retention(store(), now - 50, now).value_or(0), 1u);
  EXPECT_FALSE(raw().get(keys().archived(dead.id)));
  EXPECT_EQ(raw().integer({"EXISTS", key("job_errors:" + dead.id)}), 1);
}

TEST_F(RedisHistoryOpsTest, DryRunCountsEveryHistory) {
  const std::int64_t now = now_ms();
  log_at("j", "t", "info", "a", now - 100);
  log_at("j", "t", "info", "b", now);
  error_at("j", 1, now - 100);
  error_at("j", 2, now);
  // The store stamps the metric itself, at or after `now`. That is why one cutoff below is now +
  // 1000 while the others are now - 50.
  ASSERT_TRUE(store().record_metric("t", "j", 1, 1, true, std::nullopt));
  DeadJobEntry e = entry("d1", now - 100);
  put_entry(e);
  Job j = job();
  j.status = JobStatus::Complete;
  j.completed_at = now - 100;
  put_archived(j);

  // Cutoffs left unset count nothing, although every history already holds a record older than
  // `now`.
  RetentionCutoffs none;
  EXPECT_EQ(store().dry_run_retention(none, now).value(), RetentionCounts{});
  RetentionCutoffs all{now - 50, now - 50, now - 50, now + 1000, now - 50};
  // Logs and errors hold two records each, at now - 100 and at now. Just the first lies before now
  // - 50, so each history counts 1 and a dry run that ignored its cutoff would show 2.
  const RetentionCounts want{1, 1, 1, 1, 1};
  EXPECT_EQ(store().dry_run_retention(all, now).value(), want);
}

}  // namespace
}  // namespace kestal::storage::redis
