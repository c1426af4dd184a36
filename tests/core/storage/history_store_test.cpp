// History through the Storage seam on every backend: bulk archiving of
// finished jobs, purge batches and their loops, and bounded reads of task logs
// and metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "job_factory.hpp"
#include "job_store_fixtures.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "operational_fixtures.hpp"

namespace kestal {
namespace {

using testing::OperationalTest;

// Puts jobs, archive rows and log lines directly into the backend, then lets the tests work on
// them through storage(). Each helper has a Redis branch that writes documents and index sets, and
// an SQL branch that runs statements on a raw connection, so one test body serves all backends.
// Live jobs and log counts are read back behind the seam as well, while the archive is read
// through the store's own listing.
class HistoryStoreTest : public OperationalTest {
 protected:
  // Anything but PostgreSQL gives Sqlite, Redis included, so it is only meaningful once a helper's
  // Redis branch has returned.
  sql::Dialect dialect() const { return is_postgres() ? sql::Dialect::Postgres : sql::Dialect::Sqlite; }

  // A live job, then its status and completion time set as given.
  void live_job(const std::string& id, JobStatus status, std::optional<std::int64_t> completed_at) {
    Job job = testing::stored_job(id, "q", 1);
    // In Redis the job is one document, so status and completion time are set before it is
    // written. The SQL branch inserts a new job first and updates the two columns afterwards.
    if (auto* space = redis_space()) {
      job.status = status;
      job.completed_at = completed_at;
      return testing::seed_live_redis(*space, job);
    }
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto st = statements::insert_job(dialect(), statements::new_job_row(job, std::nullopt));
    ASSERT_TRUE(st) << st.error().message();
    auto n = c->execute(*st);
    ASSERT_TRUE(n) << n.error().message();
    exec(fmt::format("UPDATE jobs SET status = {}, completed_at = {} WHERE id = '{}'", static_cast<int>(status),
                     completed_at ? std::to_string(*completed_at) : "NULL", id));
  }
  // By default a Complete job that finished at time 1 and has no TTL of its own, so only the
  // window of a purge applies to it.
  void archived_job(const std::string& id, const std::string& queue, std::int64_t completed_at = 1,
                    std::optional<std::int64_t> result_ttl_ms = std::nullopt,
                    JobStatus status = JobStatus::Complete) {
    Job j = testing::stored_job(id, queue, 1);
    j.status = status;
    j.completed_at = completed_at;
    j.result_ttl_ms = result_ttl_ms;
    if (auto* space = redis_space()) return testing::seed_archived_redis(*space, j);
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    auto st = statements::insert_archived_job(dialect(), j);
    ASSERT_TRUE(st) << st.error().message();
    auto n = c->execute(*st);
    ASSERT_TRUE(n) << n.error().message();
  }
  // The live jobs, and whether `id` is one of them, read behind the seam.
  std::int64_t live_count() {
    // On Redis the live jobs are counted from the sorted set that indexes them, not from their
    // documents; is_live() looks at the document itself.
    if (auto* space = redis_space()) return space->raw().integer({"ZCARD", space->prefix() + "jobs:all"});
    return scalar("SELECT COUNT(*) FROM jobs");
  }
  bool is_live(const std::string& id) {
    if (auto* space = redis_space())
      return space->raw().integer({"EXISTS", storage::redis::Keys(space->prefix()).job(id)}) == 1;
    return scalar("SELECT COUNT(*) FROM jobs WHERE id = '" + id + "'") == 1;
  }
  // The archive as the seam lists it (every job, up to 1000).
  std::vector<Job> archive() {
    auto all = storage().list_archived(1000, 0, std::nullopt);
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<Job>{};
  }
  // The archived entries of `id`, each as listed.
  std::vector<Job> archived_as(const std::string& id) {
    // A list and not a single job, so that a test can notice an id that was archived twice.
    std::vector<Job> out;
    for (auto& j : archive())
      if (j.id == id) out.push_back(std::move(j));
    return out;
  }

  // `count` task log lines of job "j", logged at 1000 + their index.
  void task_logs(int count, int first = 0) {
    // The lines are sent as bulk writes, which keeps cases with over a thousand lines quick. Ids
    // are padded to five digits, so they sort as text in the same order as by number.
    if (is_redis()) {
      auto& raw = redis_space()->raw();
      const std::string& prefix = redis_space()->prefix();
      std::vector<std::string> docs{"MSET"};
      std::vector<std::string> all{"ZADD", prefix + "logs:all"};
      std::vector<std::string> by_job{"ZADD", prefix + "logs:by_job:j"};
      // For each line MSET takes a key and its document, while both sorted sets take the time as
      // the score and the id as the member.
      for (int i = first; i < first + count; ++i) {
        const LogEntry line{fmt::format("log-{:05}", i), "j", "task", "info", fmt::format("line {}", i),
                            std::nullopt, 1000 + i, std::nullopt};
        std::string json;
        line.serialize(json);
        docs.push_back(prefix + "log:" + line.id);
        docs.push_back(json);
        for (auto* index : {&all, &by_job}) {
          index->push_back(std::to_string(line.logged_at));
          index->push_back(line.id);
        }
      }
      // Without lines the commands would have no arguments, which Redis rejects.
      if (count == 0) return;
      raw.cmd(docs);
      raw.cmd(all);
      raw.cmd(by_job);
      return;
    }
    std::string values;
    for (int i = first; i < first + count; ++i)
      values += fmt::format("{}('log-{:05}', 'j', 'task', 'info', 'line {}', {})", values.empty() ? "" : ", ", i, i,
                            1000 + i);
    exec("INSERT INTO task_logs (id, job_id, task_name, level, message, logged_at) VALUES " + values);
  }
};

// The cases about task logs, with their per-backend reads.
class HistoryStoreSeamTest : public HistoryStoreTest {
 protected:
  std::int64_t log_count() {
    if (is_redis()) return redis_space()->raw().integer({"ZCARD", redis_space()->prefix() + "logs:all"});
    return scalar("SELECT COUNT(*) FROM task_logs");
  }
  // The time of the oldest line. On Redis the answer holds the member and then its score, so the
  // time is the second string, and an empty index gives -1.
  std::int64_t oldest_log() {
    if (is_redis()) {
      auto first = redis_space()->raw().strings(
          {"ZRANGE", redis_space()->prefix() + "logs:all", "0", "0", "WITHSCORES"});
      return first.size() == 2 ? std::stoll(first[1]) : -1;
    }
    return scalar("SELECT MIN(logged_at) FROM task_logs");
  }
};

TEST_P(HistoryStoreSeamTest, PurgeBatchesTakeFiveHundredRowsAtATime) {
  struct Case {
    int rows;
    std::vector<std::uint64_t> batches;
  };
  // Each list ends with the empty batch that shows nothing is left. 1234 splits into 500, 500 and
  // 234, while 1000 fills two batches exactly.
  const std::vector<Case> cases = {{1234, {500, 500, 234, 0}}, {1000, {500, 500, 0}}, {499, {499, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    task_logs(c.rows);
    for (std::uint64_t expected : c.batches) {
      // The newest line of the largest case is logged at 1000 + 1233 = 2233, so this cutoff makes
      // all of them due.
      auto n = storage().purge_task_logs_batch(1'000'000);
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, expected);
    }
    // The loop runs the same batches until one comes back short.
    task_logs(c.rows);
    // The batches above emptied the store, so the same ids could be inserted again and the total
    // has to equal this one round of rows.
    auto total = purge_task_logs(storage(), 1'000'000);
    ASSERT_TRUE(total) << total.error().message();
    EXPECT_EQ(*total, static_cast<std::uint64_t>(c.rows));
    EXPECT_EQ(log_count(), 0);
  }
}

TEST_P(HistoryStoreSeamTest, PurgeCutOffIsStrictOnSqlInclusiveOnRedis) {
  task_logs(10);  // logged at 1000 .. 1009
  // Redis takes the lines logged at the cutoff too; the SQL stores keep them.
  const bool inclusive = is_redis();
  // Lines at 1000 to 1004 are before the cutoff, which makes 5, and the one at 1005 is the sixth
  // where the cutoff is inclusive. The dry run deletes nothing, so the purge below has to find the
  // same number.
  auto counts = storage().dry_run_retention(RetentionCutoffs{std::nullopt, std::nullopt, 1005}, 0);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(counts->task_logs, inclusive ? 6 : 5);
  auto n = purge_task_logs(storage(), 1005);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, inclusive ? 6u : 5u);
  EXPECT_EQ(oldest_log(), inclusive ? 1006 : 1005);
}

TEST_P(HistoryStoreTest, ArchiveOldJobsMovesEveryFinishedJobOnce) {
  struct Case {
    const char* id;
    JobStatus status;
    std::optional<std::int64_t> completed_at;
    bool moved;
  };
  // The cutoff used below is 1000. Only finished jobs that completed strictly before it move, so a
  // completion at exactly 1000 stays, and so does a finished job that has no completion time.
  const std::vector<Case> cases = {
      {"complete", JobStatus::Complete, 100, true},
      {"failed", JobStatus::Failed, 100, true},
      {"dead", JobStatus::Dead, 100, true},
      {"cancelled", JobStatus::Cancelled, 100, true},
      {"complete-no-time", JobStatus::Complete, std::nullopt, false},
      {"complete-at-cutoff", JobStatus::Complete, 1000, false},
      {"pending", JobStatus::Pending, 100, false},
      {"running", JobStatus::Running, 100, false},
  };
  for (const auto& c : cases) live_job(c.id, c.status, c.completed_at);
  // Already archived under the same id: the live row leaves, uncounted, and
  // the archived row stays as it was.
  archived_job("twice", "archived-queue");
  live_job("twice", JobStatus::Complete, 100);

  auto n = storage().archive_old_jobs(1000);
  ASSERT_TRUE(n) << n.error().message();
  // The four cases marked as moved. "twice" leaves the live jobs too but does not add to the
  // number.
  EXPECT_EQ(*n, 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_live(c.id), !c.moved);
    EXPECT_EQ(archived_as(c.id).size(), c.moved ? 1u : 0u);
  }
  EXPECT_FALSE(is_live("twice"));
  auto twice = archived_as("twice");
  ASSERT_EQ(twice.size(), 1u);
  // The live copy was in queue "q", so this shows that it did not overwrite the archived one.
  EXPECT_EQ(twice[0].queue, "archived-queue");
  auto failed = archived_as("failed");
  ASSERT_EQ(failed.size(), 1u);
  // The job keeps the status it finished with when it is archived.
  EXPECT_EQ(failed[0].status, JobStatus::Failed);
}

TEST_P(HistoryStoreTest, JobsFinishingDuringAnArchivePassAreNeverLost) {
  constexpr int kJobs = 120;
  // All jobs start as Running without a completion time, so a pass can archive only what the other
  // client has already finished.
  for (int i = 0; i < kJobs; ++i) live_job(fmt::format("job-{:03}", i), JobStatus::Running, std::nullopt);
  // Another client finishes the jobs (Complete at 5), each in one atomic
  // write, as workers elsewhere would.
  std::optional<testing::AnyConn> finisher_conn;
  std::optional<testing::RawRedis> finisher_redis;
  if (auto* space = redis_space()) {
    // The second thread gets its own client and does not share the connection the main thread
    // uses.
    finisher_redis.emplace(space->url());
    ASSERT_TRUE(finisher_redis->ok()) << finisher_redis->error_text();
  } else {
    auto c = raw_conn();
    ASSERT_TRUE(c) << c.error().message();
    finisher_conn.emplace(std::move(*c));
  }
  const storage::redis::Keys keys(is_redis() ? redis_space()->prefix() : "");
  // Reports failure through its return value. It runs on the second thread, where the failures are
  // only counted, and the main thread checks the count after the join.
  auto finish = [&](const std::string& id) -> bool {
    if (!finisher_redis)
      return static_cast<bool>(
          finisher_conn->exec_script(fmt::format("UPDATE jobs SET status = 2, completed_at = 5 WHERE id = '{}'", id)));
    auto text = finisher_redis->get(keys.job(id));
    if (!text) return false;
    auto job = Job::deserialize(*text);
    if (!job) return false;
    job->status = JobStatus::Complete;
    job->completed_at = 5;
    // MULTI and EXEC make the new document and both status sets change together, so an archive
    // pass cannot see a Complete job that is still listed as Running.
    finisher_redis->cmd({"MULTI"});
    finisher_redis->cmd({"SET", keys.job(id), job->to_json()});
    finisher_redis->cmd({"SREM", keys.status_set(JobStatus::Running), id});
    finisher_redis->cmd({"SADD", keys.status_set(JobStatus::Complete), id});
    auto exec = finisher_redis->cmd({"EXEC"});
    // EXEC answers with an array only when the transaction was carried out.
    return exec.type == REDIS_REPLY_ARRAY;
  };
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread finisher([&] {
    for (int i = 0; i < kJobs; ++i)
      if (!finish(fmt::format("job-{:03}", i))) ++failures;
    // Set only after the last job was handled, which the loop below relies on.
    done = true;
  });
  std::uint64_t archived = 0;
  bool last = false;
  while (!last) {
    // Has to be read before the pass. If it is true here, every job was finished before this pass
    // began, so the pass can be the last. Read afterwards, it could hide jobs that finished while
    // the pass was running.
    last = done.load();
    auto n = storage().archive_old_jobs(std::numeric_limits<std::int64_t>::max());
    if (!n) {
      // Records the failure and leaves the loop without returning, because the thread still has to
      // be joined.
      ADD_FAILURE() << n.error().message();
      break;
    }
    archived += *n;
  }
  finisher.join();
  EXPECT_EQ(failures.load(), 0);
  // Adding up the counts of all passes catches a job that was counted twice, and the checks below
  // catch one that was lost on the way.
  EXPECT_EQ(archived, static_cast<std::uint64_t>(kJobs));
  EXPECT_EQ(live_count(), 0);
  EXPECT_EQ(archive().size(), static_cast<std::size_t>(kJobs));
}

TEST_P(HistoryStoreTest, RetentionCountsThenPurgesArchivedJobsByWindowAndOwnTtl) {
  archived_job("old", "q", 100);                                  // no own TTL, before the window
  archived_job("recent", "q", 5000);                              // no own TTL, inside the window
  archived_job("ttl-over", "q", 100, 50, JobStatus::Dead);        // own TTL ran out at 150
  archived_job("ttl-running", "q", 100, 1'000'000);               // own TTL still running
  task_logs(3);                                                   // logged at 1000 .. 1002
  const std::int64_t now = 10'000;
  RetentionCutoffs cutoffs;
  cutoffs.archived_jobs = 1000;
  cutoffs.task_logs = 1002;
  // Redis takes the lines logged at the cutoff too (see above).
  const std::int64_t logs_due = is_redis() ? 3 : 2;
  auto counts = storage().dry_run_retention(cutoffs, now);
  ASSERT_TRUE(counts) << counts.error().message();
  // The two archived jobs are "old", completed at 100 and so before the window at 1000, and
  // "ttl-over", which ran out at 100 + 50 = 150. "ttl-running" also completed before the window,
  // but its own TTL lasts until 1,000,100 and takes precedence.
  EXPECT_EQ(*counts, (RetentionCounts{2, 0, logs_due, 0, 0}));
  // Without windows only the rows whose own TTL ran out are counted.
  counts = storage().dry_run_retention(RetentionCutoffs{}, now);
  ASSERT_TRUE(counts) << counts.error().message();
  // "old" drops out because it has no TTL of its own and no window applies; "ttl-over" remains.
  EXPECT_EQ(*counts, (RetentionCounts{1, 0, 0, 0, 0}));

  auto archived = purge_archived_retention(storage(), cutoffs.archived_jobs, now);
  ASSERT_TRUE(archived) << archived.error().message();
  EXPECT_EQ(*archived, 2u);
  auto logs = purge_task_logs(storage(), *cutoffs.task_logs);
  ASSERT_TRUE(logs) << logs.error().message();
  EXPECT_EQ(*logs, static_cast<std::uint64_t>(logs_due));
  EXPECT_EQ(archived_as("recent").size(), 1u);
  EXPECT_EQ(archived_as("ttl-running").size(), 1u);
  EXPECT_EQ(archive().size(), 2u);
  // The purge of completed jobs takes Complete ones only.
  auto completed = purge_completed(storage(), 1'000'000);
  // The two jobs left are both Complete and finished before this cutoff. "ttl-running" goes as
  // well, although its own TTL has not run out.
  ASSERT_TRUE(completed) << completed.error().message();
  EXPECT_EQ(*completed, 2u);
}

TEST_P(HistoryStoreSeamTest, LogReadsAreBoundedAndOrdered) {
  task_logs(5);  // "line 0" .. "line 4", logged at 1000 .. 1004
  // A failed read also gives an empty list, so the loop below checks for success before it
  // compares messages.
  auto messages = [](const Result<std::vector<LogEntry>>& got) {
    std::vector<std::string> out;
    if (got)
      for (const auto& e : *got) out.push_back(e.message);
    return out;
  };
  struct Case {
    const char* what;
    Result<std::vector<LogEntry>> got;
    std::vector<std::string> expected;
  };
  // The reads run while this table is built, and nothing is written in between, so all of them see
  // the same five lines.
  const std::vector<Case> cases = {
      {"one job, oldest first, limited", storage().get_task_logs("j", std::nullopt, 2), {"line 0", "line 1"}},
      {"one job, a negative limit reads nothing", storage().get_task_logs("j", std::nullopt, -1), {}},
      {"one job, another namespace", storage().get_task_logs("j", std::string("ns"), 10), {}},
      {"query, newest first, limited", storage().query_task_logs(std::nullopt, std::nullopt, 0, 2, std::nullopt),
       {"line 4", "line 3"}},
      {"query, since is inclusive", storage().query_task_logs("task", "info", 1004, 10, std::nullopt), {"line 4"}},
      {"query, limit 0", storage().query_task_logs(std::nullopt, std::nullopt, 0, 0, std::nullopt), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.got) << c.got.error().message();
    EXPECT_EQ(messages(c.got), c.expected);
  }
}

TEST_P(HistoryStoreSeamTest, MetricsAndReplaysRoundTrip) {
  // Three metrics for one task in namespace "ns"; the one after the loop belongs to another task
  // and has no namespace.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(storage().record_metric("task", fmt::format("job-{}", i), 100 + i, 200, i != 1, std::string("ns")));
  ASSERT_TRUE(storage().record_metric("other", "job-x", 1, 1, true, std::nullopt));
  // Three metrics match, so the limit is what brings the number down to 2.
  auto limited = storage().get_metrics(std::string("task"), 0, std::string("ns"), 2);
  ASSERT_TRUE(limited) << limited.error().message();
  EXPECT_EQ(limited->size(), 2u);
  // With no namespace given, metrics with and without one are returned, 3 + 1 = 4.
  auto all = storage().get_metrics(std::nullopt, 0, std::nullopt, 100);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 4u);
  // A limit of 0 means no rows, not an unlimited read.
  auto none = storage().get_metrics(std::nullopt, 0, std::nullopt, 0);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(storage().record_replay_history("orig", "replay", std::nullopt, std::nullopt, std::nullopt,
                                              std::nullopt));
  auto replays = storage().get_replay_history("orig");
  ASSERT_TRUE(replays) << replays.error().message();
  ASSERT_EQ(replays->size(), 1u);
  EXPECT_EQ((*replays)[0].replay_job_id, "replay");
  // Values recorded as absent must come back as absent, not as empty ones.
  EXPECT_FALSE((*replays)[0].original_result.has_value());
  EXPECT_FALSE((*replays)[0].replay_error.has_value());
  // A job that was never replayed gives an empty list and not an error.
  auto unknown = storage().get_replay_history("never-replayed");
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->empty());
}

KESTAL_ALL_BACKENDS(HistoryStoreTest);
KESTAL_ALL_BACKENDS(HistoryStoreSeamTest);

}  // namespace
}  // namespace kestal
