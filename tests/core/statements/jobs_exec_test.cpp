// The jobs statements run against a migrated SQLite file and a PostgreSQL
// schema of their own: what they store, find, order, move and count.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "assert_ok.hpp"
#include "held_conn.hpp"
#include "job_factory.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/jobs_updates.hpp"

namespace kestal::statements {
namespace {

using testing::AnyConn;
using Ids = std::vector<std::string>;

// Starts from the shared stored_job in queue "q" and overwrites the due time and priority.
// Creation and due time are separate arguments because listings order by the first and claims by
// the second, and several tests need them to differ.
Job make_job(std::string id, std::int64_t created, std::int64_t scheduled, std::int32_t priority = 0) {
  Job j = testing::stored_job(std::move(id), "q", created);
  j.scheduled_at = scheduled;
  j.priority = priority;
  return j;
}

// Fixture shared by the parameterized tests below. d() picks the SQL text a statement builder
// renders and c() is the connection that text runs on, so both must come from the same test
// parameter. The helpers go through them and hold no state of their own.
class JobsExec : public testing::HeldConnTest {
 protected:
  sql::Dialect d() const { return dialect(); }
  AnyConn& c() { return held(); }

  // Stores one job and insists on exactly one written row. The optional pair is topic and
  // subscription. An ASSERT here leaves only this helper, not the calling test, so the test goes
  // on after a failed insert and reports its later mismatches too.
  void insert(const Job& j, std::optional<std::pair<std::string, std::string>> pair = std::nullopt) {
    auto st = insert_job(d(), new_job_row(j, pair));
    ASSERT_OK(st);
    auto n = c().execute(*st);
    ASSERT_OK(n);
    ASSERT_EQ(*n, 1u);
  }
  // Returns the number of rows changed, which is how the tests see whether a guarded update
  // matched. SIZE_MAX stands for a failed build or execution, so it cannot be mistaken for a
  // legitimate 0. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  std::size_t run(const Result<sql::Statement>& st) {
    EXPECT_OK(st);
    if (!st) return SIZE_MAX;
    auto n = c().execute(*st);
    EXPECT_OK(n);
    return n ? *n : SIZE_MAX;
  }
  // An absent row and a failed read both come back as nullopt, but a failure also records a test
  // failure through EXPECT_OK. A test expecting nullopt therefore passes only when the query
  // worked and found nothing.
  std::optional<Job> get(std::string_view id) {
    auto rows = c().query(select_job_by_id(d(), id));
    EXPECT_OK(rows);
    if (!rows) return std::nullopt;
    auto j = read_first_job(*rows);
    EXPECT_OK(j);
    return j ? *j : std::nullopt;
  }
  // Keeps the order of the result rows, so callers can compare against an ordered list. The
  // summary flag picks the row reader and has to suit the statement: callers pass false for those
  // they read as full jobs. On a query error the SQL text is printed with the failure.
  Ids ids_of(const sql::Statement& st, bool summary = true) {
    auto rows = c().query(st);
    EXPECT_OK(rows) << "\n" << st.text;
    if (!rows) return {};
    auto jobs = summary ? read_job_summaries(*rows) : read_jobs(*rows);
    EXPECT_OK(jobs);
    Ids out;
    if (jobs)
      for (const auto& j : *jobs) out.push_back(j.id);
    return out;
  }
  // Writes just the edge; the caller must set has_deps on the dependent job itself. The row id is
  // built from both ends, as in "w-two->dep-done", so one job can have several dependencies
  // without an id clash. The job depended on need not exist.
  void depend(std::string_view job, std::string_view on) {
    auto st = sql::Insert("job_dependencies", {"id", "job_id", "depends_on_job_id"})
                  .values({sql::text(fmt::format("{}->{}", job, on)), sql::text(job), sql::text(on)})
                  .render(d());
    ASSERT_TRUE(run(st) == 1u);
  }
  // Puts a finished job in the archive table alone, with no row in jobs, so a test can check that
  // a lookup also reaches archived rows. The payload is empty and both times are 1, as the tests
  // look at nothing but id and status.
  void archive(std::string_view id, JobStatus status) {
    auto st = sql::Insert("archived_jobs",
                          {"id", "queue", "task_name", "payload", "status", "created_at", "scheduled_at"})
                  .values({sql::text(id), sql::text("q"), sql::text("task"), sql::bytes(std::vector<std::uint8_t>{}),
                           sql::int4(job_status_code(status)), sql::int8(1), sql::int8(1)})
                  .render(d());
    ASSERT_TRUE(run(st) == 1u);
  }
  // Forces a status directly, past the guards that the real transition statements apply. It
  // touches no other column, so a job made Running this way has no started_at; tests that need one
  // use mark_job_running.
  void set_status(std::string_view id, JobStatus s) {
    ASSERT_EQ(run(sql::Update("jobs")
                      .set("status", sql::int4(job_status_code(s)))
                      .where(sql::eq(sql::col("jobs", "id"), sql::text(id)))
                      .render(d())),
              1u);
  }
  // One group of rows: one statement on PostgreSQL, one transaction of
  // single-row inserts on SQLite; a failing row undoes the whole group.
  Result<std::size_t> write_group(std::span<const NewJobRow> group) {
    // The batch statement is used on PostgreSQL alone. It is atomic by itself, so this branch
    // opens no transaction.
    if (is_postgres()) {
      auto st = insert_jobs_batch(group);
      if (!st) return std::unexpected(st.error());
      return c().execute(*st);
    }
    // The lambda must use the connection it is handed, and it reports failure by returning an
    // error, which is what makes the transaction undo the rows already inserted. The counts are
    // summed so that both branches return the size of the group on success.
    return c().transaction([&](AnyConn& t) -> Result<std::size_t> {
      std::size_t n = 0;
      for (const auto& r : group) {
        auto st = insert_job(d(), r);
        if (!st) return std::unexpected(st.error());
        auto k = t.execute(*st);
        if (!k) return std::unexpected(k.error());
        n += *k;
      }
      return n;
    });
  }
  // Bulk loading for tests that need hundreds of rows. The vector of rows stays alive and
  // unchanged through the loop, since each group is passed on as a span and not as a copy.
  void insert_all(const std::vector<Job>& jobs) {
    std::vector<NewJobRow> rows;
    for (const auto& j : jobs) rows.push_back(new_job_row(j, std::nullopt));
    for (auto group : job_insert_groups(rows)) {
      auto n = write_group(group);
      ASSERT_OK(n);
      ASSERT_EQ(*n, group.size());
    }
  }
  // For statements whose order a test does not want to fix. Turning the list into a set also hides
  // duplicates, so use ids_of where a row returned twice would matter.
  std::set<std::string> id_set(const sql::Statement& st, bool summary = true) {
    const Ids got = ids_of(st, summary);
    return {got.begin(), got.end()};
  }
  // Returns -1 when the query or the read fails, a value no real count can have, so the comparison
  // in the caller fails as well.
  std::int64_t count(const sql::Statement& st) {
    auto rows = c().query(st);
    EXPECT_OK(rows);
    if (!rows) return -1;
    auto n = read_required_count(*rows);
    EXPECT_OK(n);
    return n ? *n : -1;
  }
  // Selects claim candidates without moving them to Running, so a test can call it repeatedly over
  // the same rows with a different time, limit or order. A job becomes Running only through
  // mark_job_running or set_status.
  Ids claim(std::int64_t now, std::int64_t limit, bool lifo, std::optional<std::string> ns = std::nullopt,
          std::string queue = "q") {
    return ids_of(select_pending_jobs_for_claim(d(), {std::move(queue), now, std::move(ns), limit, lifo}));
  }
};

TEST_P(JobsExec, InsertThenReadBackEveryField) {
  // Each optional field gets a value, and several sit on an edge: a negative priority, the largest
  // expiry and a result lifetime of 0, which must come back as 0 and not as unset.
  Job full = make_job("00000000-0000-7000-8000-00000000000a", 123, 456, -7);
  full.retry_count = 2;
  full.unique_key = "uk";
  full.metadata = R"({"a":1})";
  full.notes = R"({"topic":"t1","subscription":"s1"})";
  full.cancel_requested = true;  // a new row never carries it
  full.expires_at = INT64_MAX;
  full.result_ttl_ms = 0;
  full.namespace_ = "ns";
  full.has_deps = true;
  full.debounce_key = "db";
  // A zero byte, a quote, a backslash and a byte that is not valid UTF-8: a payload handled as
  // text or pasted into the SQL would be cut short, altered or refused.
  full.payload = {0, 0x27, 0x5c, 0xff};
  insert(full, std::pair<std::string, std::string>{"t1", "s1"});
  // The opposite case: optional fields left as the factory sets them, an empty payload, and times
  // at both ends of the 64-bit range. Comparing whole jobs shows that an empty payload reads back
  // as empty.
  Job bare = make_job("00000000-0000-7000-8000-00000000000b", INT64_MIN, INT64_MAX);
  bare.payload.clear();
  insert(bare);

  // The one difference between what was handed in and what is stored is the cancel flag. A new Job
  // field that the insert does not carry will show up in this comparison if the test gives it a
  // value.
  Job want = full;
  want.cancel_requested = false;
  EXPECT_EQ(get(full.id), want);
  EXPECT_EQ(get(bare.id), bare);
  EXPECT_EQ(get("missing"), std::nullopt);

  // Topic and subscription come from the pair, together.
  auto rows = c().query(sql::Select("jobs", {sql::col("jobs", "topic"), sql::col("jobs", "subscription_name")})
                            .order_by({sql::asc(sql::col("jobs", "id"))})
                            .render(d()));
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].opt_text(0).value(), "t1");
  EXPECT_EQ((*rows)[0].opt_text(1).value(), "s1");
  // Rows are ordered by id, so index 1 is the bare job, which was inserted without a pair; both
  // columns must be NULL, never just one.
  EXPECT_TRUE((*rows)[1].is_null(0) && (*rows)[1].is_null(1));
}

TEST_P(JobsExec, BatchInsertWritesEveryRowOrNone) {
  std::vector<Job> jobs;
  for (int i = 0; i < 120; ++i) jobs.push_back(make_job(fmt::format("b{:03}", i), i, i));
  std::vector<NewJobRow> rows;
  for (const auto& j : jobs) rows.push_back(new_job_row(j, std::nullopt));
  std::size_t total = 0;
  for (auto g : job_insert_groups(rows)) {
    auto n = write_group(g);
    ASSERT_OK(n);
    total += *n;
  }
  EXPECT_EQ(total, 120u);
  // A group holding an existing id fails as a whole.
  const Job fresh = make_job("fresh", 1, 1);
  // The new row comes first and the duplicate b005 second. On SQLite the new row is therefore
  // already written when the duplicate fails, so its absence afterwards proves the rollback; in
  // the other order the test would prove nothing.
  std::vector<NewJobRow> again = {new_job_row(fresh, std::nullopt), rows[5]};
  EXPECT_FALSE(write_group(again));
  EXPECT_EQ(get("fresh"), std::nullopt);
  auto n = c().query(count_jobs_in_queue_with_status(d(), "q", JobStatus::Pending));
  ASSERT_TRUE(n);
  EXPECT_EQ(read_required_count(*n).value(), 120);
  if (is_postgres()) {
    // An empty group still gives a valid statement that writes 0 rows, so a caller need not check
    // for emptiness first.
    EXPECT_EQ(run(insert_jobs_batch({})), 0u);
  }
}

TEST_P(JobsExec, ClaimCandidatesComeBestFirst) {
  // id, scheduled_at, priority
  insert(make_job("a", 1, 100, 0));
  insert(make_job("b", 2, 50, 0));
  insert(make_job("c", 3, 50, 0));
  insert(make_job("d", 4, 200, 10));
  insert(make_job("e", 5, 100, 0));
  // This row and the other four that must be left out all carry a priority of 50 or more, above
  // the 10 of "d". If one slipped through a filter it would land at the front, where even a small
  // window would show it.
  insert(make_job("late", 6, 301, 99));  // due a millisecond after now
  Job other = make_job("other-queue", 7, 1, 50);
  other.queue = "q2";
  insert(other);
  // A claim without a namespace takes just the jobs that have none, so this one must stay out.
  // That differs from the update and lookup statements further down, where no namespace means no
  // restriction.
  Job scoped = make_job("scoped", 8, 1, 50);
  scoped.namespace_ = "ns";
  insert(scoped);
  insert(make_job("running", 9, 1, 50));
  set_status("running", JobStatus::Running);

  struct Case {
    const char* name;
    bool lifo;
    std::int64_t limit;
    std::optional<std::string> ns;
    Ids want;
  };
  // Priority decides first in both orders: "d" leads although it is due last, at 200. Within a
  // priority, FIFO takes the earliest due time, giving b and c (50) before a and e (100), and LIFO
  // reverses that, ties included: e, a, c, b. The limit cuts the list after sorting.
  const Case cases[] = {
      {"fifo", false, 10, std::nullopt, {"d", "b", "c", "a", "e"}},
      {"lifo", true, 10, std::nullopt, {"d", "e", "a", "c", "b"}},
      {"window", false, 2, std::nullopt, {"d", "b"}},
      {"namespace", false, 10, std::string("ns"), {"scoped"}},
      {"other namespace", false, 10, std::string("nope"), {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(claim(300, cs.limit, cs.lifo, cs.ns), cs.want) << cs.name;
  // Due exactly now is a candidate; a millisecond early it is not.
  EXPECT_EQ(claim(301, 1, false), Ids{"late"});
  // At 199 the job "d", due at 200, drops out despite its priority, which shows that the due test
  // comes before the ordering.
  EXPECT_EQ(claim(199, 10, false), (Ids{"b", "c", "a", "e"}));
}

TEST_P(JobsExec, BlockedJobsNeverFillTheClaimWindow) {
  // A LIFO queue holding 300 dependents, all due after their parent: without
  // the dependency test every window of 4 would hold only blocked jobs.
  insert(make_job("parent", 1, 1));
  // Children fall due at 2 to 301 and the parent at 1, so LIFO ranks all 300 children ahead of the
  // parent. If the limit were applied before blocked jobs are dropped, a window of 4 would hold
  // child-299 to child-296 and the queue would never move.
  for (int i = 0; i < 300; ++i) {
    const auto id = fmt::format("child-{:03}", i);
    Job j = make_job(id, 2 + i, 2 + i);
    j.has_deps = true;
    insert(j);
    depend(id, "parent");
  }
  EXPECT_EQ(claim(1000, 4, true), Ids{"parent"});
  EXPECT_EQ(claim(1000, 4, false), Ids{"parent"});

  // Complete in the live table: met.
  set_status("parent", JobStatus::Complete);
  // The parent is no longer Pending and so leaves the candidates itself. All 300 children are
  // released at once, and LIFO hands out the latest due first.
  EXPECT_EQ(claim(1000, 2, true), (Ids{"child-299", "child-298"}));
}

TEST_P(JobsExec, DependencyIsMetOnlyWhenFoundComplete) {
  // Jobs enqueued with dependencies carry has_deps.
  auto waiting = [&](const char* id, std::int64_t at) {
    Job j = make_job(id, at, at);
    j.has_deps = true;
    insert(j);
  };
  // Due times 1 to 5 fix the order of the expected lists. Each job stands for one state of its
  // dependency: archived as Complete, archived as Failed, present nowhere, live but unfinished,
  // and a mix of two.
  waiting("w-done", 1);
  waiting("w-failed", 2);
  waiting("w-purged", 3);
  waiting("w-live", 4);
  waiting("w-two", 5);
  // Due at 10000 so that it is no candidate itself at time 100, which keeps the expected lists
  // down to the waiting jobs.
  insert(make_job("dep-live", 6, 10000));  // Pending, not yet due
  archive("dep-done", JobStatus::Complete);
  archive("dep-failed", JobStatus::Failed);
  depend("w-done", "dep-done");
  depend("w-failed", "dep-failed");
  depend("w-purged", "dep-gone");  // its row is in neither table
  depend("w-live", "dep-live");
  depend("w-two", "dep-done");
  // Together with the Complete dependency above, this checks that every dependency must be met:
  // one that is done does not release the job while another has failed.
  depend("w-two", "dep-failed");
  EXPECT_EQ(claim(100, 10, false), Ids{"w-done"});
  set_status("dep-live", JobStatus::Complete);
  // Completing the live dependency releases w-live and nothing else. A failed or vanished
  // dependency keeps its job blocked, since neither is ever found Complete.
  EXPECT_EQ(claim(100, 10, false), (Ids{"w-done", "w-live"}));
}

TEST_P(JobsExec, GuardedMovesAndTheirRowCounts) {
  // Gives each job the status under test directly. "p" stays Pending, "r" runs in namespace "ns"
  // and "done" is Complete, so a row count of 0 can be traced to the status, the namespace, the
  // attempt or the id.
  auto fresh = [&](const char* id, JobStatus s, std::optional<std::string> ns = std::nullopt) {
    Job j = make_job(id, 1, 1);
    j.namespace_ = std::move(ns);
    insert(j);
    if (s != JobStatus::Pending) set_status(id, s);
  };
  fresh("p", JobStatus::Pending);
  fresh("r", JobStatus::Running, std::string("ns"));
  fresh("done", JobStatus::Complete);
  const std::optional<std::string> none;
  const std::optional<std::string> ns = std::string("ns");
  const std::optional<std::string> other = std::string("other");
  struct Case {
    const char* name;
    Result<sql::Statement> st;
    std::size_t rows;
  };
  // The cases run in order on the same three rows, so the order matters. Claiming "p" comes last
  // because the earlier cases count on it still being Pending. In the stale attempt case the
  // namespace matches and only attempt 7 is wrong. Progress is not tied to a running job: the
  // Complete one accepts it.
  const Case cases[] = {
      {"claim a running job", mark_job_running(d(), "r", 5), 0},
      {"sleep a pending job", update_sleeping_job(d(), "p", 5), 0},
      {"requeue a pending job", requeue_running_job(d(), "p", 5), 0},
      {"reschedule a finished job", reschedule_job_row(d(), "done", 5, none), 0},
      {"reschedule a pending job", reschedule_job_row(d(), "p", 5, none), 0},
      {"retry a pending job", retry_job_row(d(), "p", 5, none), 0},
      {"retry in another namespace", retry_job_row(d(), "r", 5, other), 0},
      {"retry a stale attempt", retry_job_row(d(), "r", 5, ns, 7), 0},
      {"reschedule an unknown job", reschedule_job_row(d(), "nope", 5, none), 0},
      {"flag a pending job", set_job_cancel_requested(d(), "p", none), 0},
      {"flag in another namespace", set_job_cancel_requested(d(), "r", other), 0},
      {"flag a running job of any namespace", set_job_cancel_requested(d(), "r", none), 1},
      {"progress in another namespace", set_job_progress(d(), "r", 5, other), 0},
      {"progress of an unknown job", set_job_progress(d(), "nope", 5, none), 0},
      {"progress of a finished job", set_job_progress(d(), "done", 60, none), 1},
      {"claim a pending job", mark_job_running(d(), "p", 77), 1},
  };
  for (const auto& cs : cases) EXPECT_EQ(run(cs.st), cs.rows) << cs.name;
  // The row counts say that a row matched; these reads confirm what was written. The claim stored
  // the given time, 77, as started_at.
  auto p = get("p");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, JobStatus::Running);
  EXPECT_EQ(p->started_at, 77);
  EXPECT_EQ(get("done")->progress, 60);
  EXPECT_TRUE(get("r")->cancel_requested);
}

TEST_P(JobsExec, MovesBackToPendingClearTheRunState) {
  // Claims the job properly and then fills in error, completed_at and the cancel flag, so that
  // each column the moves should clear holds something beforehand. Without this the checks for
  // empty fields would pass on a move that cleared nothing.
  auto running = [&](const char* id) {
    insert(make_job(id, 1, 1));
    ASSERT_EQ(run(mark_job_running(d(), id, 10)), 1u);
    ASSERT_EQ(run(sql::Update("jobs")
                      .set("error", sql::text("boom"))
                      .set("completed_at", sql::int8(11))
                      .set("cancel_requested", sql::int4(1))
                      .where(sql::eq(sql::col("jobs", "id"), sql::text(id)))
                      .render(d())),
              1u);
  };
  running("sleep");
  running("requeue");
  running("reschedule");
  running("retry");
  EXPECT_EQ(run(update_sleeping_job(d(), "sleep", 500)), 1u);
  EXPECT_EQ(run(requeue_running_job(d(), "requeue", 600)), 1u);
  // The trailing 0 is the attempt the caller believes it is running. It equals the job's
  // retry_count, so the guard lets the move through.
  EXPECT_EQ(run(reschedule_job_row(d(), "reschedule", 700, std::nullopt, 0)), 1u);
  EXPECT_EQ(run(retry_job_row(d(), "retry", 800, std::nullopt)), 1u);
  struct Want {
    const char* id;
    std::int64_t scheduled;
    std::int32_t retries;
    bool cancel;
  };
  // All four moves end in Pending with the new due time but differ in two columns: only retry
  // raises retry_count, from 0 to 1, and only requeue drops the cancel request. The other three
  // keep it, so a cancel asked for during a run outlasts the move.
  for (const Want& w : {Want{"sleep", 500, 0, true}, Want{"requeue", 600, 0, false}, Want{"reschedule", 700, 0, true},
                        Want{"retry", 800, 1, true}}) {
    auto j = get(w.id);
    ASSERT_TRUE(j) << w.id;
    EXPECT_EQ(j->status, JobStatus::Pending) << w.id;
    EXPECT_EQ(j->scheduled_at, w.scheduled) << w.id;
    EXPECT_EQ(j->retry_count, w.retries) << w.id;
    EXPECT_EQ(j->cancel_requested, w.cancel) << w.id;
    EXPECT_FALSE(j->started_at || j->completed_at || j->error) << w.id;
  }
  // A second retry of the same attempt finds the job no longer Running.
  EXPECT_EQ(run(retry_job_row(d(), "retry", 900, std::nullopt)), 0u);
  // The job is claimed again, now with retry_count 1. Naming attempt 1 therefore matches, and the
  // count goes on to 2.
  ASSERT_EQ(run(mark_job_running(d(), "retry", 20)), 1u);
  EXPECT_EQ(run(retry_job_row(d(), "retry", 900, std::nullopt, 1)), 1u);
  EXPECT_EQ(get("retry")->retry_count, 2);
}

TEST_P(JobsExec, DebounceSlideMovesTheTarget) {
  Job t = make_job("target", 1000, 9000);
  insert(t);
  // The job was created at 1000 and may slide at most 5000 past that. The requested time of 7000
  // exceeds the cap of 6000, so 6000 is stored. The request for 4000 below lies under the cap and
  // is kept. Both are earlier than the stored 9000, so a slide may also move a job forward in
  // time.
  EXPECT_EQ(run(update_job_scheduled_at(d(), "target", debounce_due(t.created_at, 5000, 7000))), 1u);
  EXPECT_EQ(get("target")->scheduled_at, 6000);
  const std::vector<std::uint8_t> payload = {9, 8};
  EXPECT_EQ(run(update_job_schedule_and_payload(d(), "target", debounce_due(t.created_at, 5000, 4000), payload)), 1u);
  EXPECT_EQ(get("target")->scheduled_at, 4000);
  EXPECT_EQ(get("target")->payload, payload);
}

TEST_P(JobsExec, DebounceTargetsOldestFirstWithinTheNamespace) {
  for (int i = 0; i < 10; ++i) {
    // Ids run from k9 down to k0 while creation times cycle through 100, 101 and 102. Insertion
    // order thus agrees with neither sort column, and a result in plain insertion order would
    // fail.
    Job j = make_job(fmt::format("k{}", 9 - i), 100 + i % 3, 1);
    j.debounce_key = "key";
    insert(j);
  }
  Job other_ns = make_job("k-ns", 1, 1);
  other_ns.debounce_key = "key";
  other_ns.namespace_ = "ns";
  insert(other_ns);
  set_status("k0", JobStatus::Running);
  // Sorted by creation time, then id: k3, k6, k9 at 100, k2, k5, k8 at 101, then k1, k4 at 102. k0
  // is Running and left out. k7 would be ninth and is missing because the statement returns at
  // most 8 rows. k-ns, the oldest of all, would come first if namespaces mixed.
  EXPECT_EQ(ids_of(select_debounce_target(d(), "key", std::nullopt)),
            (Ids{"k3", "k6", "k9", "k2", "k5", "k8", "k1", "k4"}));
  EXPECT_EQ(ids_of(select_debounce_target(d(), "key", std::string("ns"))), Ids{"k-ns"});
  if (is_postgres()) {
    // This kind of advisory lock lasts until its transaction ends, hence the explicit transaction
    // around it. The check is just that the statement runs with a computed key.
    auto r = c().transaction([&](AnyConn& t) { return t.query(advisory_xact_lock(debounce_lock_key("key", {}))); });
    EXPECT_OK(r);
  }
}

TEST_P(JobsExec, KeysetPagesWalkEveryJobOnce) {
  // Several jobs share a creation time, so the id decides within it.
  const std::pair<const char*, std::int64_t> jobs[] = {{"a", 5}, {"b", 5}, {"c", 7}, {"d", 5},
                                                       {"e", 9}, {"f", 7}, {"g", 1}};
  for (auto [id, t] : jobs) insert(make_job(id, t, t));
  // Newest first, and within one creation time the higher id first: e (9), f and c (7), d, b and a
  // (5), g (1).
  const Ids want = {"e", "f", "c", "d", "b", "a", "g"};
  for (std::int64_t page = 1; page <= 4; ++page) {
    Ids seen;
    std::optional<JobCursor> cursor;
    // A bound on the walk, so that a cursor that fails to advance ends in a failed comparison and
    // not an endless loop. The longest walk, with pages of one, needs 8 queries: seven jobs and
    // the empty page that ends it.
    for (int guard = 0; guard < 20; ++guard) {
      auto rows = c().query(list_live_jobs_after(d(), {}, cursor, page));
      ASSERT_OK(rows);
      auto got = read_job_summaries(*rows);
      ASSERT_TRUE(got);
      if (got->empty()) break;
      ASSERT_LE(got->size(), static_cast<std::size_t>(page));
      for (const auto& j : *got) seen.push_back(j.id);
      // The cursor carries both sort columns. With the creation time alone, a page ending on "d"
      // would either skip "b" and "a", which share its time, or return "d" again.
      cursor = JobCursor{got->back().created_at, got->back().id};
    }
    EXPECT_EQ(seen, want) << "page size " << page;
  }
  // A cursor in the middle of a tie: "c" has the same time, 7, but a lower id than "f", so it is
  // the next row. The cursor row itself is not repeated.
  EXPECT_EQ(ids_of(list_live_jobs_after(d(), {.queue = "q"}, JobCursor{7, "f"}, 10)), (Ids{"c", "d", "b", "a", "g"}));
  EXPECT_TRUE(ids_of(list_live_jobs_after(d(), {}, std::nullopt, 0)).empty());
  // Left to the databases, SQLite reads a negative LIMIT as no limit and PostgreSQL rejects it, so
  // the statement has to settle on one meaning for both.
  EXPECT_TRUE(ids_of(list_live_jobs_after(d(), {}, std::nullopt, -1)).empty());
}

TEST_P(JobsExec, ListingFiltersAndBounds) {
  for (int i = 0; i < 6; ++i) {
    // Creation times are 0, 10, up to 50, so j5 is the newest and heads each list. Task names
    // alternate, and just j4 and j5 have a namespace, which leaves j5 as the single odd job inside
    // it.
    Job j = make_job(fmt::format("j{}", i), 10 * i, 0);
    j.task_name = i % 2 ? "odd" : "even";
    if (i >= 4) j.namespace_ = "ns";
    insert(j);
  }
  set_status("j1", JobStatus::Running);
  struct Case {
    const char* name;
    JobListFilter f;
    std::int64_t limit, offset;
    Ids want;
  };
  // An unset filter field restricts nothing, so the first case lists jobs of every namespace and
  // status. Crossed bounds give an empty list, not an error. With offset 1 and limit 2, j5 is
  // skipped and j4 and j3 follow.
  const Case cases[] = {
      {"all", {}, 100, 0, {"j5", "j4", "j3", "j2", "j1", "j0"}},
      {"created bounds are inclusive", {.created_after = 10, .created_before = 30}, 100, 0, {"j3", "j2", "j1"}},
      {"bounds crossed", {.created_after = 30, .created_before = 10}, 100, 0, {}},
      {"status", {.status = 1}, 100, 0, {"j1"}},
      {"task and namespace", {.task_name = "odd", .ns = std::string("ns")}, 100, 0, {"j5"}},
      {"offset and limit", {}, 2, 1, {"j4", "j3"}},
      {"negative limit is empty, never unlimited", {}, -1, 0, {}},
      {"negative offset reads as 0", {}, 2, -3, {"j5", "j4"}},
  };
  for (const auto& cs : cases) EXPECT_EQ(ids_of(list_live_jobs(d(), cs.f, cs.limit, cs.offset)), cs.want) << cs.name;
}

TEST_P(JobsExec, SearchIsLiteralAndCaseSensitiveOnBothDialects) {
  // The texts come in pairs that differ where a pattern language would blur them: "a_b" and "axb"
  // for the LIKE underscore, "100% done" and "100 done" for the percent sign, "x*?[y]" and "xy"
  // for GLOB. The two spellings of timeout catch SQLite's LIKE, which ignores ASCII case by
  // default.
  const std::pair<const char*, const char*> errors[] = {
      {"pct", "100% done"}, {"pct-free", "100 done"},   {"under", "a_b"},    {"plain", "axb"},
      {"slash", "back\\slash"}, {"upper", "Timeout"}, {"lower", "timeout"}, {"glob", "x*?[y]"},
      {"globfree", "xy"}};
  for (auto [id, err] : errors) {
    Job j = make_job(id, 1, 1);
    // The same text goes into metadata and, by the update below, into error, so one table of cases
    // can test both filters.
    j.metadata = err;
    insert(j);
    ASSERT_EQ(run(sql::Update("jobs")
                      .set("error", sql::text(err))
                      .where(sql::eq(sql::col("jobs", "id"), sql::text(id)))
                      .render(d())),
              1u);
  }
  // Has neither error nor metadata. It is missing from the result of the empty needle, because
  // that matches any text but not NULL.
  insert(make_job("null-error", 1, 1));
  struct Case {
    const char* needle;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"%", {"pct"}},
      {"_", {"under"}},
      {"\\", {"slash"}},
      {"timeout", {"lower"}},
      {"Time", {"upper"}},
      {"*?[", {"glob"}},
      {"[y]", {"glob"}},
      {"", {"pct", "pct-free", "under", "plain", "slash", "upper", "lower", "glob", "globfree"}},
  };
  for (const auto& cs : cases) {
    const Ids by_error = ids_of(list_live_jobs(d(), {.error_like = cs.needle}, 100, 0));
    EXPECT_EQ(std::set<std::string>(by_error.begin(), by_error.end()), cs.want) << "error: " << cs.needle;
    const Ids by_meta = ids_of(list_live_jobs(d(), {.metadata_like = cs.needle}, 100, 0));
    EXPECT_EQ(std::set<std::string>(by_meta.begin(), by_meta.end()), cs.want) << "metadata: " << cs.needle;
  }
}

TEST_P(JobsExec, TimedOutScanSurvivesExtremeTimeouts) {
  struct Row {
    const char* id;
    std::int64_t started_at;
    std::int64_t timeout_ms;
  };
  // The scan below runs at 1101 and takes jobs whose start plus timeout lies strictly before that.
  // "over" ends at 1100 and is taken; "edge" ends at exactly 1101 and is not. For "never" the
  // plain sum exceeds 64 bits, which PostgreSQL answers with an error and SQLite with a
  // floating-point value, so the statement must cope without it.
  const Row rows[] = {{"over", 1000, 100},      {"edge", 1000, 101},     {"never", 1000, INT64_MAX},
                      {"negative", 1000, -5},   {"floor", 1000, INT64_MIN}, {"fresh", 1100, 0}};
  for (const auto& r : rows) {
    Job j = make_job(r.id, 1, 1);
    j.timeout_ms = r.timeout_ms;
    insert(j);
    ASSERT_EQ(run(mark_job_running(d(), r.id, r.started_at)), 1u);
  }
  // A Pending job has no started_at and must stay out of the scan, whatever its timeout.
  insert(make_job("pending", 1, 1));  // never started
  const Ids got = ids_of(list_timed_out_jobs(d(), 1101, std::nullopt));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"over", "negative", "floor", "fresh"}));

  // Paged: each page holds at most the limit, and every row is one of the timed-out jobs.
  const Ids page = ids_of(list_timed_out_jobs(d(), 1101, std::nullopt, 3));
  // Three of the four timed-out jobs fit on the page. Which three is left open, so the test checks
  // membership and not order.
  EXPECT_EQ(page.size(), 3u);
  for (const auto& id : page) EXPECT_TRUE(std::set<std::string>(got.begin(), got.end()).count(id)) << id;
  EXPECT_TRUE(ids_of(list_timed_out_jobs(d(), 1101, std::nullopt, -1)).empty());
}

TEST_P(JobsExec, ExpiryMaintenanceAndCounts) {
  const std::pair<const char*, std::optional<std::int64_t>> rows[] = {
      {"gone", 99}, {"edge", 100}, {"later", 101}, {"never", std::nullopt}};
  for (auto [id, exp] : rows) {
    Job j = make_job(id, 1, 1);
    j.expires_at = exp;
    j.namespace_ = std::string(id) == "gone" ? std::optional<std::string>("ns") : std::nullopt;
    insert(j);
  }
  // The comparison is strict: at time 100 the job expiring at 99 is returned and the one expiring
  // at 100 is not yet. A job without an expiry never qualifies. "gone" lies in a namespace, so
  // this read spans namespaces.
  EXPECT_EQ(ids_of(select_expired_pending_jobs(d(), 100), false), Ids{"gone"});
  // Comes after the expiry read and gives the counts below a second status: three Pending jobs and
  // one Running.
  set_status("later", JobStatus::Running);

  // Turns the rows into a map from status code to count, so their order does not matter. A status
  // with no jobs has no entry at all, which is why the maps for "ns" hold Pending alone.
  auto counts = [&](const sql::Statement& st) {
    auto r = c().query(st);
    EXPECT_OK(r);
    std::map<std::int32_t, std::int64_t> out;
    if (!r) return out;
    auto rows = read_status_counts(*r);
    EXPECT_TRUE(rows);
    if (rows)
      for (auto sc : *rows) out[sc.status] = sc.count;
    return out;
  };
  EXPECT_EQ(counts(count_jobs_by_status(d(), std::nullopt)), (std::map<std::int32_t, std::int64_t>{{0, 3}, {1, 1}}));
  EXPECT_EQ(counts(count_jobs_by_status(d(), std::string("ns"))), (std::map<std::int32_t, std::int64_t>{{0, 1}}));
  EXPECT_EQ(counts(count_jobs_by_status_in_queue(d(), "q", std::nullopt)),
            (std::map<std::int32_t, std::int64_t>{{0, 3}, {1, 1}}));
  // The same reduction with queue and status together as the key, for the statement that groups by
  // both.
  auto queue_counts = [&](const std::optional<std::string>& ns) {
    auto r = c().query(count_jobs_by_queue_and_status(d(), ns));
    EXPECT_OK(r);
    std::map<std::pair<std::string, std::int32_t>, std::int64_t> out;
    if (!r) return out;
    auto rows = read_queue_status_counts(*r);
    EXPECT_TRUE(rows);
    if (rows)
      for (const auto& qc : *rows) out[{qc.queue, qc.status}] = qc.count;
    return out;
  };
  using QC = std::map<std::pair<std::string, std::int32_t>, std::int64_t>;
  EXPECT_EQ(queue_counts(std::nullopt), (QC{{{"q", 0}, 3}, {{"q", 1}, 1}}));
  EXPECT_EQ(queue_counts(std::string("ns")), (QC{{{"q", 0}, 1}}));
  EXPECT_EQ(counts(count_jobs_by_status_in_queue(d(), "q", std::string("ns"))),
            (std::map<std::int32_t, std::int64_t>{{0, 1}}));
  EXPECT_TRUE(counts(count_jobs_by_status_in_queue(d(), "elsewhere", std::nullopt)).empty());
  auto running = c().query(count_running_by_task(d(), "task", std::nullopt));
  ASSERT_TRUE(running);
  EXPECT_EQ(read_required_count(*running).value(), 1);
  auto cancel = c().query(select_cancel_requested(d(), "gone"));
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel_requested_for(read_cancel_state(*cancel).value(), std::nullopt));
}

TEST_P(JobsExec, UniqueKeyLookupIsExactlyScoped) {
  Job a = make_job("u-none", 1, 1);
  a.unique_key = "k";
  insert(a);
  Job b = make_job("u-ns", 1, 1);
  b.unique_key = "k";
  b.namespace_ = "ns";
  insert(b);
  // Without a namespace the lookup finds just the job that has none, although "u-ns" holds the
  // same key. Here an absent namespace is a scope of its own and not a wildcard.
  EXPECT_EQ(ids_of(find_active_by_unique_key(d(), "k", std::nullopt), false), Ids{"u-none"});
  EXPECT_EQ(ids_of(find_active_by_unique_key(d(), "k", std::string("ns")), false), Ids{"u-ns"});
  // A Complete job no longer holds its key, so the key is free again within that namespace.
  set_status("u-ns", JobStatus::Complete);
  EXPECT_TRUE(ids_of(find_active_by_unique_key(d(), "k", std::string("ns")), false).empty());
}

TEST_P(JobsExec, GroupSkippingHeldKeysStoresTheRest) {
  if (!is_postgres()) GTEST_SKIP() << "a PostgreSQL form: SQLite's write lock keeps other writers out";
  auto keyed = [](std::string id, std::optional<std::string> key, std::optional<std::string> ns) {
    Job j = make_job(std::move(id), 1, 1);
    j.unique_key = std::move(key);
    j.namespace_ = std::move(ns);
    return j;
  };
  // Sets up the three states a key can be in: held by a Pending job, held by a Running job in a
  // namespace, and released by a Complete one.
  insert(keyed("held-none", "k", std::nullopt));
  insert(keyed("held-ns", "k", "ns"));
  set_status("held-ns", JobStatus::Running);
  insert(keyed("finished", "done", std::nullopt));
  set_status("finished", JobStatus::Complete);
  struct Case {
    Job job;
    bool stored;
  };
  const std::vector<Case> cases = {
      {keyed("same-none", "k", std::nullopt), false},  // held by a Pending job
      {keyed("same-ns", "k", "ns"), false},            // held by a Running job
      {keyed("empty-ns", "k", ""), true},              // the empty namespace is not none
      {keyed("other-ns", "k", "other"), true},
      {keyed("after-finished", "done", std::nullopt), true},
      {keyed("no-key", std::nullopt, std::nullopt), true},
  };
  std::vector<NewJobRow> rows;
  // In this loop and the later one c names a case and hides the fixture's connection accessor, so
  // a query through c() has to stay outside them.
  for (const auto& c : cases) rows.push_back(new_job_row(c.job, std::nullopt));
  auto st = insert_job_group_skipping_held(rows);
  ASSERT_OK(st);
  // Run as a query and not through execute, because the statement answers with the ids of the rows
  // it stored. That is how a caller learns which jobs of the group were skipped.
  auto answered = c().query(*st);
  ASSERT_OK(answered) << st->text;
  std::set<std::string> stored;
  for (const auto& row : answered->rows) stored.insert(row.text(0).value());
  for (const auto& c : cases) {
    // Checks both the answer and the table, so a row reported as stored but missing, or stored
    // without being reported, fails either way.
    EXPECT_EQ(stored.contains(c.job.id), c.stored) << c.job.id;
    EXPECT_EQ(get(c.job.id).has_value(), c.stored) << c.job.id;
  }
  // A row whose id is taken still fails the statement.
  const Job taken = keyed("no-key", "free", std::nullopt);
  auto again = insert_job_group_skipping_held(std::vector<NewJobRow>{new_job_row(taken, std::nullopt)});
  ASSERT_OK(again);
  EXPECT_FALSE(c().query(*again));
}

TEST_P(JobsExec, FenceReadInsideTheFinishingTransaction) {
  Job j = make_job("fenced", 1, 1);
  j.retry_count = 2;
  j.namespace_ = "ns";
  insert(j);
  ASSERT_EQ(run(mark_job_running(d(), "fenced", 5)), 1u);
  // Reads the attempt state and judges it inside one transaction, the way a finishing worker
  // would. The check's error is returned from the lambda, so a rejected attempt also makes the
  // transaction fail.
  auto judge = [&](std::int32_t attempt, std::optional<std::string> ns) {
    return c().transaction([&](AnyConn& t) -> Result<void> {
      auto rows = t.query(select_job_attempt_state(d(), "fenced", true));
      if (!rows) return std::unexpected(rows.error());
      auto state = read_attempt_state(*rows);
      if (!state) return std::unexpected(state.error());
      return check_attempt_state(*state, "fenced", attempt, ns);
    });
  };
  // The job is on attempt 2 in "ns". Attempt 2 passes with the right namespace or with none given;
  // an older attempt or a different namespace is refused.
  EXPECT_TRUE(judge(2, std::string("ns")));
  EXPECT_TRUE(judge(2, std::nullopt));
  EXPECT_FALSE(judge(1, std::nullopt));
  EXPECT_FALSE(judge(2, std::string("other")));
}

TEST_P(JobsExec, LookupsByIdAndState) {
  insert(make_job("p", 1, 1));
  Job r = make_job("r", 2, 2);
  r.namespace_ = "ns";
  insert(r);
  insert(make_job("r2", 3, 3));
  insert(make_job("done", 4, 4));
  set_status("r", JobStatus::Running);
  set_status("r2", JobStatus::Running);
  set_status("done", JobStatus::Complete);

  using S = std::set<std::string>;
  const std::vector<std::string> all = {"p", "r", "r2", "done", "missing"};
  const std::vector<std::string> only_p = {"p"};
  const std::optional<std::string> none;
  const std::optional<std::string> ns = std::string("ns");
  const std::optional<std::string> other = std::string("other");
  struct Case {
    const char* name;
    sql::Statement st;
    bool summary;
    S want;
  };
  // For these lookups no namespace means any namespace, while a given one must match exactly: "r2"
  // has none and is not found when asked for with "ns". The dependents statement filters the ids
  // it is given down to Pending jobs, so no dependency rows are needed here. An empty id list
  // gives an empty result, not a syntax error.
  const Case cases[] = {
      {"pending by id and status", select_job_by_id_and_status(d(), "p", JobStatus::Pending), false, {"p"}},
      {"no longer pending", select_job_by_id_and_status(d(), "r", JobStatus::Pending), false, {}},
      {"running job, any namespace", select_running_job(d(), "r", none), false, {"r"}},
      {"running job, its namespace", select_running_job(d(), "r", ns), false, {"r"}},
      {"running job, another namespace", select_running_job(d(), "r", other), false, {}},
      {"running job, but it is pending", select_running_job(d(), "p", none), false, {}},
      {"running job without namespace, asked with one", select_running_job(d(), "r2", ns), false, {}},
      {"orphaned claims: running ones only", select_orphaned_claim_jobs(d(), all, none), true, {"r", "r2"}},
      {"orphaned claims of a namespace", select_orphaned_claim_jobs(d(), all, ns), true, {"r"}},
      {"pending dependents only", select_pending_dependents(d(), all, none), false, {"p"}},
      {"pending dependent, one id", select_pending_dependents(d(), only_p, none), false, {"p"}},
      {"pending dependent outside the namespace", select_pending_dependents(d(), only_p, ns), false, {}},
      {"no dependents at all", select_pending_dependents(d(), {}, none), false, {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(id_set(cs.st, cs.summary), cs.want) << cs.name;

  // Only Complete is finished; an id in no row counts neither way.
  const std::pair<std::vector<std::string>, std::int64_t> unfinished[] = {
      {{"p", "done", "missing"}, 1}, {{"done"}, 0}, {{"p", "r", "r2"}, 3}, {{}, 0}, {{"missing"}, 0}};
  for (const auto& [ids, want] : unfinished)
    EXPECT_EQ(count(count_unfinished_dependencies(d(), ids)), want) << ids.size();

  // The cancel flag is read back only in the caller's namespace.
  ASSERT_EQ(run(set_job_cancel_requested(d(), "r2", none)), 1u);
  // Reads the stored state first and applies the caller's namespace afterwards in
  // cancel_requested_for, so the SQL itself takes no namespace.
  auto flag = [&](std::string_view id, const std::optional<std::string>& caller) {
    auto rows = c().query(select_cancel_requested(d(), id));
    EXPECT_OK(rows);
    if (!rows) return false;
    auto state = read_cancel_state(*rows);
    EXPECT_OK(state);
    return state && cancel_requested_for(*state, caller);
  };
  EXPECT_TRUE(flag("r2", none));
  // The flag is set on "r2", but a caller in "ns" does not see it because the job lies outside
  // that namespace. An unknown id reads as not requested, without an error.
  EXPECT_FALSE(flag("r2", ns));
  EXPECT_FALSE(flag("r", none));
  EXPECT_FALSE(flag("missing", none));

  EXPECT_EQ(run(Result<sql::Statement>(delete_job_by_id(d(), "done"))), 1u);
  // Deleting again changes no row and is not an error, so a repeated delete is harmless. The
  // statement is wrapped in a Result just to fit run().
  EXPECT_EQ(run(Result<sql::Statement>(delete_job_by_id(d(), "done"))), 0u);
  EXPECT_EQ(get("done"), std::nullopt);
  EXPECT_TRUE(get("p"));
}

TEST_P(JobsExec, MaintenanceReadsFilterAndStopAtTheirBatch) {
  auto job = [](std::string id, std::string queue, std::string task) {
    Job j = make_job(std::move(id), 1, 1);
    j.queue = std::move(queue);
    j.task_name = std::move(task);
    return j;
  };
  insert(job("mine-1", "q", "t"));
  insert(job("mine-2", "q", "t"));
  insert(job("other-queue", "q2", "t"));
  insert(job("other-task", "q", "t2"));
  insert(job("running", "q", "t"));
  set_status("running", JobStatus::Running);
  using S = std::set<std::string>;
  EXPECT_EQ(id_set(select_jobs_in_queue_with_status(d(), "q", JobStatus::Pending), false),
            (S{"mine-1", "mine-2", "other-task"}));
  EXPECT_EQ(id_set(select_jobs_of_task_with_status(d(), "t", JobStatus::Pending), false),
            (S{"mine-1", "mine-2", "other-queue"}));
  EXPECT_EQ(id_set(select_jobs_in_queue_with_status(d(), "q", JobStatus::Running), false), S{"running"});

  std::vector<Job> bulk;
  for (int i = 0; i < 600; ++i) bulk.push_back(job(fmt::format("bulk-{:03}", i), "q", "t"));
  insert_all(bulk);
  // Each read stops at 500 although 603 jobs match, so a caller has to repeat it until nothing is
  // left. The count below has no such cap: 600 bulk jobs plus mine-1, mine-2 and other-task.
  EXPECT_EQ(ids_of(select_jobs_in_queue_with_status(d(), "q", JobStatus::Pending), false).size(), 500u);
  EXPECT_EQ(ids_of(select_jobs_of_task_with_status(d(), "t", JobStatus::Pending), false).size(), 500u);
  EXPECT_EQ(count(count_jobs_in_queue_with_status(d(), "q", JobStatus::Pending)), 603);
}

TEST_P(JobsExec, SubscriptionBacklogCountsOnlySubscribedLiveJobs) {
  const std::pair<std::string, std::string> s1{"t1", "s1"};
  const std::pair<std::string, std::string> s2{"t1", "s2"};
  const std::pair<std::string, std::string> s3{"t2", "s3"};
  insert(make_job("s1-old", 10, 10), s1);
  insert(make_job("s1-new", 20, 20), s1);
  // The oldest job of its subscription, created at 5, but made Running below. The backlog age must
  // come from waiting jobs, so 10 is expected and not 5.
  insert(make_job("s1-run", 5, 5), s1);
  set_status("s1-run", JobStatus::Running);
  insert(make_job("s2-done", 1, 1), s2);
  set_status("s2-done", JobStatus::Complete);
  insert(make_job("s3", 7, 7), s3);
  insert(make_job("topic-only", 1, 1));
  // Sets a topic without a subscription, a state the insert helper cannot produce because it takes
  // the two as a pair. Such a job must appear in neither result.
  ASSERT_EQ(run(sql::Update("jobs")
                    .set("topic", sql::text("t3"))
                    .where(sql::eq(sql::col("jobs", "id"), sql::text("topic-only")))
                    .render(d())),
            1u);

  auto ages_rows = c().query(select_subscription_backlog_age(d()));
  ASSERT_OK(ages_rows);
  auto ages = read_backlog_ages(*ages_rows);
  ASSERT_OK(ages);
  std::map<std::string, std::int64_t> oldest;
  // Missing values become "-" and -1 so that an unexpected NULL shows up in the comparison and
  // does not throw.
  for (const auto& a : *ages) oldest[a.topic.value_or("-") + "/" + a.subscription_name] = a.oldest_created_at.value_or(-1);
  EXPECT_EQ(oldest, (std::map<std::string, std::int64_t>{{"t1/s1", 10}, {"t2/s3", 7}}));

  auto count_rows = c().query(count_subscription_jobs_by_status(d(), {0, 1}));
  ASSERT_OK(count_rows);
  auto counts = read_subscription_status_counts(*count_rows);
  ASSERT_OK(counts);
  std::map<std::string, std::int64_t> by_status;
  for (const auto& sc : *counts)
    by_status[fmt::format("{}/{}/{}", sc.topic.value_or("-"), sc.subscription_name, sc.status)] = sc.count;
  // Both live statuses of t1/s1 are counted apart. t1/s2 has no entry, since its one job is
  // Complete and the request named statuses 0 and 1.
  EXPECT_EQ(by_status, (std::map<std::string, std::int64_t>{{"t1/s1/0", 2}, {"t1/s1/1", 1}, {"t2/s3/0", 1}}));
}

// TEST_P bodies do not run until their suite is instantiated, so a further parameterized fixture
// in this file would need a line like this too.
KESTAL_BOTH_DIALECTS(JobsExec);

// Two PostgreSQL sessions claiming one queue at the same time get disjoint
// candidates: the rows one transaction returned stay locked and are skipped.
class JobsPgClaim : public testing::PostgresTest {};

TEST_F(JobsPgClaim, ConcurrentClaimersGetDisjointCandidates) {
  auto a = conn();
  auto b = conn();
  ASSERT_TRUE(a && b);
  // Inserted outside any explicit transaction, so the rows are committed and visible to both
  // sessions before either begins. Twelve jobs leave enough for two full windows of five.
  for (int i = 0; i < 12; ++i) {
    const Job job = make_job(fmt::format("j{:02}", i), i, i);
    auto st = insert_job(sql::Dialect::Postgres, new_job_row(job, std::nullopt));
    ASSERT_TRUE(st);
    ASSERT_TRUE((*a)->execute(*st));
  }
  auto claim = [](db::PostgresConnection& c) -> std::set<std::string> {
    auto rows = c.query(select_pending_jobs_for_claim(sql::Dialect::Postgres, {"q", 100, std::nullopt, 5, false}));
    EXPECT_OK(rows);
    std::set<std::string> out;
    if (!rows) return out;
    auto jobs = read_job_summaries(*rows);
    EXPECT_TRUE(jobs);
    if (jobs)
      for (const auto& j : *jobs) out.insert(j.id);
    return out;
  };
  // Row locks last until the transaction ends. Without an explicit BEGIN each select would be its
  // own transaction, its locks would be gone on return, and both sessions would get the same five
  // jobs.
  ASSERT_TRUE((*a)->exec_script("BEGIN"));
  ASSERT_TRUE((*b)->exec_script("BEGIN"));
  const auto first = claim(**a);
  // The second session neither waits for the locked rows nor returns fewer: it passes over j00 to
  // j04 and fills its window with the next five.
  const auto second = claim(**b);  // while the first transaction still holds its rows
  EXPECT_EQ(first, (std::set<std::string>{"j00", "j01", "j02", "j03", "j04"}));
  EXPECT_EQ(second, (std::set<std::string>{"j05", "j06", "j07", "j08", "j09"}));
  ASSERT_TRUE((*a)->exec_script("COMMIT"));
  // Once the first transaction ends its rows are candidates again.
  const auto third = claim(**b);
  // The first session committed without marking its jobs Running, so they are still Pending and,
  // being due earliest, lead again. A lock alone claims nothing lasting; the status must change in
  // the same transaction.
  EXPECT_EQ(third, (std::set<std::string>{"j00", "j01", "j02", "j03", "j04"}));
  ASSERT_TRUE((*b)->exec_script("COMMIT"));
}

}  // namespace
}  // namespace kestal::statements
