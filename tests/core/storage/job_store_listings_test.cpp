// Lookups, statistics and the listings over live and archived jobs through the
// Storage seam, on each backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "job_store_fixtures.hpp"
#include "kestal/storage/listing_reads.hpp"

namespace kestal {
namespace {

using testing::created_of;
using testing::JobStoreTest;

// Passed where a call takes an optional namespace, to ask for jobs whatever their namespace: the
// stats test counts a job of namespace "n" under it.
constexpr auto kNoNs = std::nullopt;

class ListingTest : public JobStoreTest {
 protected:
  // Live jobs created at 50 and 10, archived ones at 40 and 30.
  void seed_four() {
    // The two live times enclose the two archived ones, so the merged order 50, 40, 30, 10 changes
    // table twice. A listing that read one table to its end and then the other would give 50, 10,
    // 40, 30.
    seed_live(seed_job(50));
    seed_live(seed_job(10, JobStatus::Running));
    seed_archived(seed_job(40, JobStatus::Complete));
    seed_archived(seed_job(30, JobStatus::Failed));
  }
  // Lists with no queue or task filter and reduces the jobs to their creation times. A failed call
  // returns an empty vector, which alone would look like a right answer in the cases expecting
  // nothing; the EXPECT_TRUE is what makes those cases fail.
  std::vector<std::int64_t> page(std::int64_t limit, std::int64_t offset,
                                 std::optional<std::int32_t> status = std::nullopt) {
    auto got = storage().list_jobs(status, std::nullopt, std::nullopt, limit, offset, kNoNs);
    EXPECT_TRUE(got) << got.error().message();
    return got ? created_of(*got) : std::vector<std::int64_t>{};
  }
};

TEST_P(ListingTest, OffsetPagingAcrossBothTables) {
  seed_four();
  struct Case {
    const char* name;
    std::int64_t limit, offset;
    std::optional<std::int32_t> status;
    std::vector<std::int64_t> created;
  };
  // Expected pages are cut from 50, 40, 30, 10: limit 2 at offset 1 skips 50 and gives 40, 30.
  // With INT64_MAX for both, or with offset 1, limit plus offset doesn't fit in 64 bits, so a
  // backend that adds them has to saturate. Statuses are passed as their numeric codes, and 9
  // belongs to none of the seeded jobs.
  const std::vector<Case> cases = {
      {"all", 10, 0, std::nullopt, {50, 40, 30, 10}},
      {"limit 2 offset 1", 2, 1, std::nullopt, {40, 30}},
      {"offset past the end", 5, 9, std::nullopt, {}},
      {"limit 0", 0, 0, std::nullopt, {}},
      {"negative limit reads nothing", -1, 0, std::nullopt, {}},
      {"negative limit with a status reads nothing", -1, 0, 0, {}},
      {"negative offset starts at the top", 2, -5, std::nullopt, {50, 40}},
      {"huge limit and offset saturate", INT64_MAX, INT64_MAX, std::nullopt, {}},
      {"huge limit", INT64_MAX, 1, std::nullopt, {40, 30, 10}},
      {"Pending reads the live table", 10, 0, 0, {50}},
      {"Complete reads the archive", 10, 0, 2, {40}},
      {"Failed reads the archive", 10, 0, 3, {30}},
      {"an unknown status reads the live table", 10, 0, 9, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page(c.limit, c.offset, c.status), c.created);
  }
}

TEST_P(ListingTest, StatusRoutingIgnoresRowsInTheOtherTable) {
  // A finished job not yet archived is listed under no terminal status.
  seed_live(seed_job(60, JobStatus::Failed));
  seed_archived(seed_job(20, JobStatus::Failed));
  // Code 3 is read from the archive alone, so the live Failed job at 60 is left out here, yet the
  // listing without a status below shows it.
  EXPECT_EQ(page(10, 0, 3), std::vector<std::int64_t>{20});
  EXPECT_EQ(page(10, 0), (std::vector<std::int64_t>{60, 20}));
}

TEST_P(ListingTest, KeysetPagingAcrossBothTables) {
  // Equal times: the greater id first, whichever table holds it.
  Job a = seed_job(70), b = seed_job(70, JobStatus::Complete), c = seed_job(70);
  seed_live(a);
  seed_archived(b);
  seed_live(c);
  seed_live(seed_job(90));
  seed_archived(seed_job(80, JobStatus::Dead));
  std::vector<std::string> expected_70 = {a.id, b.id, c.id};
  // Sorting through reverse iterators leaves the ids in descending order. They are taken from the
  // seeded jobs rather than written out, so which of the three comes first is only known at run
  // time.
  std::sort(expected_70.rbegin(), expected_70.rend());

  std::vector<std::string> seen;
  std::optional<KeysetCursor> cursor;
  // Five jobs in pages of 2 give 90 and 80, then two of the 70s, then the last 70, then an empty
  // page that ends the walk. The second page ends inside the tie, so the cursor needs the id as
  // well as the time. The bound of 10 stops a cursor that fails to advance; the size check then
  // reports it.
  for (int pages = 0; pages < 10; ++pages) {
    auto got = storage().list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 2, cursor, kNoNs);
    ASSERT_TRUE(got) << got.error().message();
    if (got->empty()) break;
    for (const auto& j : *got) seen.push_back(j.id);
    // The last job of a page becomes the start of the next. The break on an empty page has to come
    // first, since back() on an empty vector is undefined.
    cursor = KeysetCursor{got->back().created_at, got->back().id};
  }
  ASSERT_EQ(seen.size(), 5u);
  // The first two entries are the jobs at 90 and 80; what remains must be the three that share
  // time 70.
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 2, seen.end()), expected_70);

  auto none = storage().list_jobs_after(std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, kNoNs);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Code 4 matches the Dead job at 80, which was seeded in the archive.
  auto archived_only = storage().list_jobs_after(4, std::nullopt, std::nullopt, 10, std::nullopt, kNoNs);
  ASSERT_TRUE(archived_only);
  EXPECT_EQ(created_of(*archived_only), std::vector<std::int64_t>{80});
}

TEST_P(ListingTest, OffsetPagesOfBothTablesKeepOneOrderThroughTiesAndTheBorder) {
  // Runs of live and of archived jobs, and times shared across the tables:
  // the jobs of one time in id order, whichever table holds them. The
  // archived jobs of one time have different statuses, which a listing of a
  // queue may read apart; jobs of another queue share the times.
  struct Seeded {
    const char* id;
    std::int64_t created;
    bool archived;
  };
  // Written in the order the listing must give: time descending, then id descending. in_q copies
  // it as it stands, so a new row has to go in its sorted place.
  const std::vector<Seeded> order = {
      {"k9b", 90, false}, {"k9a", 90, false}, {"k8c", 80, true},  {"k8b", 80, true},  {"k8a", 80, false},
      {"k7d", 70, false}, {"k7c", 70, true},  {"k7b", 70, false}, {"k7a", 70, true},  {"k5b", 50, true},
      {"k5a", 50, false}, {"k3", 30, false},  {"k2", 20, true},   {"k1b", 10, true},  {"k1a", 10, true},
  };
  const std::vector<JobStatus> finished = {JobStatus::Complete, JobStatus::Failed, JobStatus::Dead,
                                           JobStatus::Cancelled};
  // Seeded out of order, so that neither table's insertion order is the listing's.
  for (std::size_t i = 0; i < order.size(); ++i) {
    // 7 and the 15 rows share no factor, so the steps 0, 7, 14, 6 and so on visit each row once.
    // With a row count divisible by 7, some rows would be seeded repeatedly and others not at all.
    const Seeded& s = order[(i * 7) % order.size()];
    for (const char* queue : {"q", "other"}) {
      // The status follows the seeding step, not the row, which is what sets tied archived jobs
      // apart: k8b is seeded at step 9 as Failed and k8c at step 11 as Cancelled. Changing the
      // step or the number of rows can undo this.
      Job j = seed_job(s.created, s.archived ? finished[i % finished.size()] : JobStatus::Pending, queue);
      // The prefix keeps ids distinct between the queues. As "o" sorts after "k", the other
      // queue's jobs come before those of "q" within one time when every job is listed.
      j.id = std::string(queue == std::string("q") ? "" : "o-") + s.id;
      if (s.archived)
        seed_archived(j);
      else
        seed_live(j);
    }
  }
  std::vector<std::string> in_q;
  for (const auto& s : order) in_q.emplace_back(s.id);
  // Every job, in the listing's order: time, then id, both descending.
  std::vector<std::pair<std::int64_t, std::string>> every;
  for (const auto& s : order)
    for (const char* prefix : {"", "o-"}) every.emplace_back(s.created, prefix + std::string(s.id));
  // Pairs compare by time first and id second, so a reversed sort gives the listing's order
  // directly, here for 30 jobs.
  std::sort(every.rbegin(), every.rend());
  std::vector<std::string> all;
  for (const auto& e : every) all.push_back(e.second);
  struct Case {
    const char* name;
    std::optional<std::string> queue;
    // A reference to all or in_q, both of which outlive the loop; a temporary list here would
    // dangle.
    const std::vector<std::string>& listed;
  };
  for (const Case& c : {Case{"every job", std::nullopt, all}, Case{"a queue", std::string("q"), in_q}}) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::int64_t>(c.listed.size());
    // 40 is more than the 30 jobs in the store, so that limit covers a page holding the whole
    // listing; 1 puts a page border after each job.
    for (std::int64_t limit : {1, 2, 4, 40}) {
      std::vector<std::string> by_cursor;
      std::optional<KeysetCursor> cursor;
      // The offset moves by one, not by the limit, so pages start at each position, including n
      // and n + 1 where nothing is left. The cursor walk shares the loop, one page a turn: n + 2
      // turns are enough to finish it even at limit 1.
      for (std::int64_t offset = 0; offset <= n + 1; ++offset) {
        SCOPED_TRACE(::testing::Message() << "limit " << limit << " offset " << offset);
        auto got = storage().list_jobs(std::nullopt, c.queue, std::nullopt, limit, offset, kNoNs);
        ASSERT_TRUE(got) << got.error().message();
        std::vector<std::string> ids;
        for (const auto& j : *got) ids.push_back(j.id);
        // Both ends are clamped to the list: with n 15 and limit 4, offset 13 expects the two ids
        // from 13 to 15, and offset 16 expects none.
        const auto from = std::min(offset, n), to = std::min(offset + limit, n);
        EXPECT_EQ(ids, std::vector<std::string>(c.listed.begin() + from, c.listed.begin() + to));
        JobFilter f;
        f.queue = c.queue;
        auto next = storage().list_jobs_filtered_after(f, limit, cursor);
        ASSERT_TRUE(next) << next.error().message();
        for (const auto& j : *next) by_cursor.push_back(j.id);
        // After an empty page the cursor stays at the last job, so the remaining turns ask again
        // from the end. Anything they returned would be appended and break the comparison below.
        if (!next->empty()) cursor = KeysetCursor{next->back().created_at, next->back().id};
      }
      EXPECT_EQ(by_cursor, c.listed) << "keyset pages of " << limit;
    }
  }
}

TEST_P(ListingTest, FiltersApplyToBothHalves) {
  Job live = seed_job(10);
  // Paired with "abc" in the archived job: if the underscore of the search text worked as an SQL
  // wildcard, both jobs would match.
  live.metadata = R"({"tag":"a_c"})";
  live.task_name = "mail";
  live.namespace_ = "n";
  seed_live(live);
  Job archived = seed_job(20, JobStatus::Failed);
  archived.metadata = R"({"tag":"abc"})";
  archived.error = "boom 100%";
  archived.task_name = "mail";
  seed_archived(archived);
  // Has none of the fields searched for, so it may appear only under the created range.
  seed_live(seed_job(30));

  struct Case {
    const char* name;
    JobFilter filter;
    std::vector<std::int64_t> created;
  };
  JobFilter by_task;
  by_task.task_name = "mail";
  JobFilter literal_underscore;
  literal_underscore.metadata_like = "a_c";  // literal text: "abc" does not match
  JobFilter literal_percent;
  literal_percent.error_like = "100%";
  JobFilter range;
  // Both bounds fall exactly on a seeded job, 20 and 30, so an exclusive comparison at either end
  // would lose one.
  range.created_after = 20;
  range.created_before = 30;
  JobFilter in_ns;
  in_ns.ns = "n";
  const std::vector<Case> cases = {
      {"task", by_task, {20, 10}},
      {"metadata search is literal", literal_underscore, {10}},
      {"error search is literal", literal_percent, {20}},
      {"created range is inclusive", range, {30, 20}},
      {"namespace", in_ns, {10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = storage().list_jobs_filtered(c.filter, 10, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(created_of(*got), c.created);
    // Without a cursor the keyset form starts at the top, so it must give the same first page as
    // offset 0.
    auto keyset = storage().list_jobs_filtered_after(c.filter, 10, std::nullopt);
    ASSERT_TRUE(keyset) << keyset.error().message();
    EXPECT_EQ(created_of(*keyset), c.created);
  }
}

TEST_P(ListingTest, EveryFilterCombinationPagesThroughOneOrder) {
  // Jobs of each status, two queues, two tasks and a namespace, each created
  // at a time of its own: both page forms give the jobs a filter holds, newest
  // first, each once.
  const std::vector<JobStatus> statuses = {JobStatus::Pending,  JobStatus::Running, JobStatus::Complete,
                                           JobStatus::Failed,   JobStatus::Dead,    JobStatus::Cancelled};
  std::vector<Job> jobs;
  for (int i = 0; i < 36; ++i) {
    // Times 7 apart leave no ties, so creation time alone identifies a job and fixes its place.
    // Status repeats every 6 jobs and task every 3, so status settles the task: Pending jobs are
    // all "t1", Running and Cancelled ones all "t2". Some filter combinations therefore match
    // nothing, which must come back as an empty listing.
    Job j = seed_job(100 + 7 * i, statuses[static_cast<std::size_t>(i) % statuses.size()], i % 4 < 2 ? "q1" : "q2");
    j.task_name = i % 3 ? "t2" : "t1";
    if (i % 5 == 0) j.namespace_ = "n";
    // Finished jobs go to the archive and the rest to the live table, because a listing by status
    // reads just the table where that status belongs.
    if (is_terminal(j.status))
      seed_archived(j);
    else
      seed_live(j);
    jobs.push_back(j);
  }
  std::vector<JobFilter> filters;
  // An empty optional leaves that field unfiltered. Four statuses by two queues, two tasks and two
  // namespaces make 32 filters.
  for (std::optional<std::int32_t> status : {std::optional<std::int32_t>(), std::optional<std::int32_t>(0),
                                             std::optional<std::int32_t>(1), std::optional<std::int32_t>(5)})
    for (std::optional<std::string> queue : {std::optional<std::string>(), std::optional<std::string>("q1")})
      for (std::optional<std::string> task : {std::optional<std::string>(), std::optional<std::string>("t1")})
        for (std::optional<std::string> ns : {std::optional<std::string>(), std::optional<std::string>("n")}) {
          JobFilter f;
          f.status = status;
          f.queue = queue;
          f.task_name = task;
          f.ns = ns;
          filters.push_back(f);
        }
  for (const auto& f : filters) {
    SCOPED_TRACE(::testing::Message() << "status " << f.status.value_or(-1) << " queue " << f.queue.value_or("-")
                                      << " task " << f.task_name.value_or("-") << " ns " << f.ns.value_or("-"));
    std::vector<std::int64_t> want;
    // The expected list is worked out from the jobs in memory, apart from the store. A job without
    // a namespace fails the test for "n", since an empty optional doesn't equal a set one.
    for (const auto& j : jobs)
      if ((!f.status || job_status_code(j.status) == *f.status) && (!f.queue || j.queue == *f.queue) &&
          (!f.task_name || j.task_name == *f.task_name) && (!f.ns || j.namespace_ == f.ns))
        want.push_back(j.created_at);
    std::sort(want.rbegin(), want.rend());
    std::vector<std::int64_t> by_offset, by_cursor;
    std::optional<KeysetCursor> cursor;
    // Pages of 2 need at most 18 turns for 36 jobs and one more to see the end, so the bound only
    // matters if paging doesn't stop.
    for (std::size_t page = 0; page <= jobs.size(); ++page) {
      auto got = storage().list_jobs_filtered(f, 2, static_cast<std::int64_t>(2 * page));
      ASSERT_TRUE(got) << got.error().message();
      auto next = storage().list_jobs_filtered_after(f, 2, cursor);
      ASSERT_TRUE(next) << next.error().message();
      // Ends only when both forms have run dry. If one goes on longer than the other, its surplus
      // jobs are still collected and show up in the comparisons.
      if (got->empty() && next->empty()) break;
      for (auto t : created_of(*got)) by_offset.push_back(t);
      for (auto t : created_of(*next)) by_cursor.push_back(t);
      if (!next->empty()) cursor = KeysetCursor{next->back().created_at, next->back().id};
    }
    EXPECT_EQ(by_offset, want);
    EXPECT_EQ(by_cursor, want);
  }
}

// Pages read while jobs finish: after every read of the store a page makes
// (the hook), the running jobs that come next in the listing's order finish
// and move to the archive, as a worker's completions would between two reads.
// Walked by cursor and by offset, each job is listed once, in one order
// (time, then id, whichever table holds it), none missed.
TEST_P(ListingTest, APageReadWhileJobsFinishListsEachJobOnce) {
  struct Case {
    const char* name;
    bool by_cursor;
    std::int64_t limit;
  };
  const std::vector<Case> cases = {
      {"by cursor, pages of 2", true, 2}, {"by cursor, pages of 5", true, 5},
      {"by offset, pages of 2", false, 2}, {"by offset, pages of 5", false, 5}};
  // The hook captures locals of the loop by reference, and a failed ASSERT returns from the test
  // at once. The destructor removes the hook on that path too, so later listings don't call it
  // with dangling references.
  struct ClearHook {
    ~ClearHook() { storage::set_listing_read_hook({}); }
  } clear_hook;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFilter in_queue;
    // The cases share one store, so each uses a queue of its own; otherwise jobs left by earlier
    // cases would be listed too.
    in_queue.queue = std::string("walk ") + c.name;
    // Running jobs, ten of them created in one millisecond, and finished
    // ones before and after them.
    std::vector<Job> all, running;
    for (int i = 0; i < 14; ++i) {
      // Jobs 0 to 9 share time 500 and jobs 10 to 13 get 410 to 413. With the finished jobs below
      // at 600, 500 and 300, one archived job ties with the ten running ones, and pages of 2 or 5
      // have borders inside that tie.
      Job j = seed_job(i < 10 ? 500 : 400 + i, JobStatus::Running, *in_queue.queue);
      seed_live(j);
      all.push_back(j);
      running.push_back(j);
    }
    for (std::int64_t created : {600, 500, 300}) {
      Job j = seed_job(created, JobStatus::Complete, *in_queue.queue);
      seed_archived(j);
      all.push_back(j);
    }
    const auto newest_first = [](const Job& a, const Job& b) {
      return a.created_at != b.created_at ? a.created_at > b.created_at : a.id > b.id;
    };
    std::sort(all.begin(), all.end(), newest_first);
    // The hook takes running jobs from the front, so this must be the listing's order for it to
    // finish the ones about to be read.
    std::sort(running.begin(), running.end(), newest_first);
    const std::vector<std::string> want = testing::ids_of(all);

    std::size_t finished = 0;
    // Each call finishes up to a page's worth of jobs and carries on where the last call stopped:
    // at limit 2 the first call completes running[0] and running[1], the second running[2] and
    // running[3]. Once all 14 are done it does nothing.
    storage::set_listing_read_hook([&] {
      for (std::int64_t n = 0; n < c.limit && finished < running.size(); ++n, ++finished) {
        auto done = storage().complete_job(running[finished].id, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_TRUE(done) << done.error().message();
      }
    });
    std::vector<std::string> seen;
    std::optional<KeysetCursor> cursor;
    for (std::size_t page = 0; page <= all.size(); ++page) {
      // The offset is the number of jobs already listed. That stays right while jobs finish,
      // because moving to the archive changes neither a job's creation time nor its id, and so not
      // its place.
      auto got = c.by_cursor ? storage().list_jobs_filtered_after(in_queue, c.limit, cursor)
                             : storage().list_jobs_filtered(in_queue, c.limit, static_cast<std::int64_t>(seen.size()));
      ASSERT_TRUE(got) << got.error().message();
      if (got->empty()) break;
      for (const auto& j : *got) seen.push_back(j.id);
      cursor = KeysetCursor{got->back().created_at, got->back().id};
    }
    storage::set_listing_read_hook({});
    // Guards against an empty success: if the hook ran too seldom or not at all, the order could
    // match without any job having moved during the walk.
    EXPECT_EQ(finished, running.size()) << "the walk ended before every job finished";
    EXPECT_EQ(seen, want);
  }
}

TEST_P(ListingTest, ListedJobsCarryNoPayloadOrResult) {
  Job done = seed_job(5, JobStatus::Complete);
  // A stored result is needed for the check below to mean anything: the listing must leave it out
  // while the lookup of the single job still returns it.
  done.result = std::vector<std::uint8_t>{1, 2};
  seed_archived(done);
  seed_live(seed_job(6));
  auto got = storage().list_jobs(std::nullopt, std::nullopt, std::nullopt, 10, 0, kNoNs);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  for (const auto& j : *got) {
    EXPECT_TRUE(j.payload.empty());
    EXPECT_FALSE(j.result);
  }
  auto whole = must_get(done.id);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->result, done.result);
  EXPECT_FALSE(whole->has_deps);
}

TEST_P(ListingTest, ArchiveListingsByCompletion) {
  Job a = seed_job(1, JobStatus::Complete), b = seed_job(2, JobStatus::Complete), c = seed_job(3, JobStatus::Dead);
  // Two equal completion times and a later one: the order has to be c, then the greater id of a
  // and b, then the lesser.
  a.completed_at = 500;
  b.completed_at = 500;
  c.completed_at = 900;
  c.namespace_ = "n";
  for (const auto& j : {a, b, c}) seed_archived(j);
  const std::string high = std::max(a.id, b.id), low = std::min(a.id, b.id);

  auto all = storage().list_archived(10, 0, kNoNs);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->front().id, c.id);
  // A limit of zero or less is a successful call with an empty page, in both page forms, not an
  // error.
  for (std::int64_t bad : {0, -1}) {
    auto none = storage().list_archived(bad, 0, kNoNs);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "limit " << bad;
    auto none_after = storage().list_archived_after(bad, std::nullopt, kNoNs);
    ASSERT_TRUE(none_after);
    EXPECT_TRUE(none_after->empty()) << "limit " << bad;
  }
  // A negative offset counts as zero, so the page holds c, the last to complete.
  auto from_start = storage().list_archived(1, -3, kNoNs);
  ASSERT_TRUE(from_start);
  EXPECT_EQ(testing::ids_of(*from_start), std::vector<std::string>{c.id});
  auto in_ns = storage().list_archived(10, 0, "n");
  ASSERT_TRUE(in_ns);
  EXPECT_EQ(testing::ids_of(*in_ns), std::vector<std::string>{c.id});

  auto first = storage().list_archived_after(2, std::nullopt, kNoNs);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(testing::ids_of(*first), (std::vector<std::string>{c.id, high}));
  // For this listing the cursor holds a completion time, not a creation time. Starting after 500
  // and the greater id leaves only the lesser one; a cursor comparing time alone would either skip
  // it or repeat the other.
  auto next = storage().list_archived_after(2, KeysetCursor{500, high}, kNoNs);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(testing::ids_of(*next), std::vector<std::string>{low});
}

class StatsTest : public JobStoreTest {};

TEST_P(StatsTest, LiveAndArchivedCountsAreAdded) {
  for (int i = 0; i < 3; ++i) seed_live(seed_job(1, JobStatus::Pending, "a"));
  for (int i = 0; i < 2; ++i) seed_live(seed_job(1, JobStatus::Running, "b"));
  seed_live(seed_job(1, JobStatus::Complete, "a"));  // finished, not yet archived
  for (int i = 0; i < 4; ++i) seed_archived(seed_job(1, JobStatus::Complete, "a"));
  Job namespaced = seed_job(1, JobStatus::Dead, "c");
  namespaced.namespace_ = "n";
  seed_archived(namespaced);

  // A finished job still in the live table counts on SQL. Redis counts only
  // the archive for final statuses: its archive move is immediate, so the
  // seeded live Complete job is not seen there.
  const std::int64_t completed = is_redis() ? 4 : 5;
  auto all = storage().stats(kNoNs);
  ASSERT_TRUE(all) << all.error().message();
  // The counts are positional. By the jobs seeded, the first three are pending, running and
  // completed and the fifth is dead; the fourth and sixth stay zero as no job here has those
  // statuses.
  EXPECT_EQ(*all, (QueueStats{3, 2, completed, 0, 1, 0}));
  auto in_ns = storage().stats("n");
  ASSERT_TRUE(in_ns);
  // Only the Dead job carries namespace "n", so the others must drop out of the count.
  EXPECT_EQ(*in_ns, (QueueStats{0, 0, 0, 0, 1, 0}));
  auto a = storage().stats_by_queue("a", kNoNs);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (QueueStats{3, 0, completed, 0, 0, 0}));
  auto empty_queue = storage().stats_by_queue("nothing", kNoNs);
  ASSERT_TRUE(empty_queue);
  // A queue without jobs gives all zeros, not an error.
  EXPECT_EQ(*empty_queue, QueueStats{});
  auto per_queue = storage().stats_all_queues(kNoNs);
  ASSERT_TRUE(per_queue) << per_queue.error().message();
  EXPECT_EQ(per_queue->size(), 3u);
  EXPECT_EQ(per_queue->at("a"), (QueueStats{3, 0, completed, 0, 0, 0}));
  EXPECT_EQ(per_queue->at("b"), (QueueStats{0, 2, 0, 0, 0, 0}));
  auto none = storage().stats_all_queues("other");
  ASSERT_TRUE(none);
  // A namespace without jobs gives no entries at all, rather than the known queues with zero
  // counts.
  EXPECT_TRUE(none->empty());
}

TEST_P(StatsTest, InFlightCounts) {
  Job r1 = seed_job(1, JobStatus::Running);
  r1.task_name = "t";
  Job r2 = r1;
  // The copy would otherwise share r1's id, and the two must be separate jobs for the count of 2
  // below.
  r2.id = new_uuid();
  r2.namespace_ = "n";
  seed_live(r1);
  seed_live(r2);
  Job future = seed_job(1, JobStatus::Pending, "q");
  // Scheduled as far ahead as the type allows: the count of pending jobs must include one that is
  // not yet due.
  future.scheduled_at = INT64_MAX;
  future.namespace_ = "m";
  seed_live(future);
  seed_live(seed_job(1, JobStatus::Pending, "q"));

  auto every_ns = storage().count_running_by_task("t", kNoNs);
  ASSERT_TRUE(every_ns) << every_ns.error().message();
  EXPECT_EQ(*every_ns, 2u);
  auto in_n = storage().count_running_by_task("t", "n");
  ASSERT_TRUE(in_n);
  EXPECT_EQ(*in_n, 1u);
  // This call takes no namespace, so the job in "m" counts along with the one that has none.
  auto pending = storage().count_pending_by_queue("q");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, 2u);
}

// Lookups of one job with its errors and dependents.
class LookupTest : public JobStoreTest {};

TEST_P(LookupTest, LookupsHonourTheNamespace) {
  Job j = seed_job(1);
  j.namespace_ = "n";
  seed_live(j);
  Job plain = seed_job(1, JobStatus::Complete);
  seed_archived(plain);
  struct Case {
    const char* name;
    std::string id;
    std::optional<std::string> ns;
    bool found;
  };
  // Asking for a namespace finds only jobs that carry it, so a job without one is not found under
  // "n". Asking for none finds both kinds, in either table.
  const std::vector<Case> cases = {
      {"namespaced, no namespace asked", j.id, std::nullopt, true},
      {"namespaced, same namespace", j.id, "n", true},
      {"namespaced, other namespace", j.id, "m", false},
      {"archived without namespace, one asked", plain.id, "n", false},
      {"archived, no namespace asked", plain.id, std::nullopt, true},
      {"unknown", "nope", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = storage().get_job(c.id, c.ns);
    ASSERT_TRUE(got) << got.error().message();
    // A job that isn't found is a successful call holding an empty optional; an error is kept for
    // a lookup that failed.
    EXPECT_EQ(got->has_value(), c.found);
    // For errors and dependents only success is checked, not what they hold. An unknown id or a
    // namespace that doesn't match must not turn either call into an error.
    auto errors = storage().get_job_errors(c.id, c.ns);
    ASSERT_TRUE(errors) << errors.error().message();
    auto dependents = storage().get_dependents(c.id, c.ns);
    ASSERT_TRUE(dependents) << dependents.error().message();
  }
}

// TEST_P only defines a test; its suite has to be instantiated with parameters to run. A new
// fixture class in this file needs a line of its own here.
KESTAL_ALL_BACKENDS(ListingTest);
KESTAL_ALL_BACKENDS(StatsTest);
KESTAL_ALL_BACKENDS(LookupTest);

}  // namespace
}  // namespace kestal
