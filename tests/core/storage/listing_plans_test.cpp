// The plans of the listing statements: where an index covers a listing's
// filters, the engine reads that index in the listing's time order from the
// cursor on and stops at the page's limit, instead of reading every row the
// filters hold and sorting them (a page of 10 would then cost the whole
// queue, status or archive). Each such index ends with the id, so the page
// is read in its whole order, the rows of one time (a batch's enqueues, a
// purge's ends) included, and a keyset page starts at its cursor's row. A
// listing of both tables reads each in order and merges the two, skipping
// its offset in the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "kestal/statements/archive.hpp"
#include "kestal/statements/dead_letters.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/storage/sql_common/job_listings.hpp"
#include "sql_conn_fixtures.hpp"

namespace kestal::statements {
namespace {

class ListingPlanTest : public testing::ConnDialectTest {
 protected:
  // On PostgreSQL, whose choice on a test's small table is not the one it
  // makes on a big one, whether an index can give the order at all: sorting
  // and bitmaps are ruled out, so a sort stays in the plan only where no
  // index gives the rows in the listing's order.
  std::string plan(sql::Statement st) {
    return testing::query_plan(sc(), std::move(st), {"SET enable_sort = off", "SET enable_bitmapscan = off"});
  }
  // A plan that sorts rows it read (those of one time included: SQLite's
  // sort of the right part of the order, PostgreSQL's incremental sort),
  // reads a whole table without an index, gathers rows through a bitmap
  // before ordering them, or starts a keyset page at the cursor's time rather
  // than at the cursor (a range on the time alone).
  static bool reads_in_order(const std::string& plan) {
    for (const char* sign : {"_at<", "_at <"})
      if (plan.find(sign) != std::string::npos) return false;
    for (const char* sign : {"TEMP B-TREE", "Sort  ", "Sort (", "Seq Scan", "Bitmap"})
      if (plan.find(sign) != std::string::npos) return false;
    for (const char* table : {"SCAN jobs\n", "SCAN archived_jobs\n", "SCAN dead_letter\n"})
      if (plan.find(table) != std::string::npos) return false;
    return true;
  }
};

JobFilter filter(std::optional<std::int32_t> status, std::optional<std::string> queue = std::nullopt,
                 std::optional<std::string> task = std::nullopt, std::optional<std::string> ns = std::nullopt) {
  JobFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task);
  f.ns = std::move(ns);
  return f;
}

TEST_P(ListingPlanTest, CoveredFiltersReadAPageInOrder) {
  const std::optional<std::string> ns = std::string("n");
  // The filters an index covers on the archive: a status, with or without a
  // queue or task; a namespace; a task alone (read through the creation-time
  // index); none. The live jobs are listed in order without a filter.
  const std::vector<std::pair<const char*, JobFilter>> archived = {
      {"none", filter(std::nullopt)},
      {"status", filter(5)},
      {"status and queue", filter(5, "q")},
      {"status and task", filter(3, std::nullopt, "t")},
      {"status, queue and task", filter(5, "q", "t")},
      {"namespace", filter(std::nullopt, std::nullopt, std::nullopt, ns)},
      {"status and namespace", filter(5, std::nullopt, std::nullopt, ns)},
      {"task", filter(std::nullopt, std::nullopt, "t")},
  };
  const sql::Dialect d = dialect();
  const JobCursor cursor{5, "id"};
  for (const auto& [name, f] : archived) {
    SCOPED_TRACE(std::string("archived, ") + name);
    const auto offset_plan = plan(list_archived_jobs_page(d, f, 10, 0));
    EXPECT_TRUE(reads_in_order(offset_plan)) << offset_plan;
    const auto keyset_plan = plan(list_archived_jobs_after_page(d, f, cursor, 10));
    EXPECT_TRUE(reads_in_order(keyset_plan)) << keyset_plan;
  }
  // Both tables at one moment, each read in order and merged: the job
  // listing without a status, by offset (a deep one) and by keyset.
  const std::vector<std::pair<const char*, sql::Statement>> both = {
      {"both tables", list_jobs_in_both_tables(d, {}, 10, 5000)},
      {"both tables, keyset", list_jobs_in_both_tables_after(d, {}, cursor, 10)},
  };
  for (const auto& [name, statement] : both) {
    SCOPED_TRACE(name);
    const auto p = plan(statement);
    EXPECT_TRUE(reads_in_order(p)) << p;
    EXPECT_TRUE(p.find("MERGE (UNION ALL)") != std::string::npos || p.find("Merge Append") != std::string::npos) << p;
  }
  const std::vector<std::pair<const char*, sql::Statement>> others = {
      {"live jobs", list_live_jobs(d, {}, 10, 0)},
      {"live jobs, keyset", list_live_jobs_after(d, {}, cursor, 10)},
      {"archive by completion", list_archived(d, 10, 0, std::nullopt)},
      {"archive by completion, keyset", list_archived_after(d, 10, ArchivedCursor{5, "id"}, std::nullopt)},
      {"dead letters", select_dead_letters_page(d, 10, 0, std::nullopt)},
      {"dead letters of a namespace", select_dead_letters_page(d, 10, 0, ns)},
      {"dead letters, keyset", select_dead_letters_after(d, 10, DeadLetterCursor{5, "id"}, std::nullopt)},
      {"dead letters of a namespace, keyset", select_dead_letters_after(d, 10, DeadLetterCursor{5, "id"}, ns)},
      {"dead letters of a task", select_dead_letters_by_task(d, "t", 10, 0, std::nullopt)},
  };
  for (const auto& [name, statement] : others) {
    SCOPED_TRACE(name);
    const auto p = plan(statement);
    EXPECT_TRUE(reads_in_order(p)) << p;
  }
}

// SQLite has no index that begins with the queue and gives the archive's
// order across statuses, nor one that gives a queue's or a task's live jobs
// in time order, and its status index gives the Pending jobs in no time
// order: a listing of a queue without a status reads the queue's archived
// jobs one status at a time, each range of the index (queue, status,
// created_at, id) in order, and merges them; the Pending jobs, and the live
// jobs of a queue or task where the newest jobs hold the page, are read in
// creation order. Only the part that reads the statuses a finished job never
// has (two empty ranges) may sort, and the live jobs read by their filter's
// index where the newest jobs do not hold the page.
TEST_P(ListingPlanTest, SqliteReadsAQueuesArchiveByStatusAndLiveJobsByCreation) {
  if (sc().postgres()) GTEST_SKIP() << "PostgreSQL plans these listings of its own";
  const sql::Dialect d = dialect();
  const JobCursor cursor{5, "id"};
  constexpr auto kInOrder = LiveRead::InCreationOrder;
  // Whether every sort of the plan follows a read of the other statuses (or,
  // with `live_sorts`, of the live jobs).
  const auto sorts_only = [](const std::string& plan, bool live_sorts) {
    std::string last_read;
    std::size_t start = 0;
    while (start < plan.size()) {
      const std::size_t end = std::min(plan.find('\n', start), plan.size());
      const std::string line = plan.substr(start, end - start);
      if (line.find("SEARCH") != std::string::npos || line.find("SCAN") != std::string::npos) last_read = line;
      const bool other_statuses =
          last_read.find("status<?") != std::string::npos || last_read.find("status>?") != std::string::npos;
      const bool live = last_read.find(" jobs ") != std::string::npos;
      if (line.find("TEMP B-TREE") != std::string::npos && !other_statuses && !(live && live_sorts)) return false;
      start = end + 1;
    }
    return true;
  };
  const JobFilter queue = filter(std::nullopt, "q");
  const std::vector<std::tuple<const char*, sql::Statement, bool>> by_status = {
      {"archive of a queue", list_archived_jobs_page(d, queue, 10, 0), false},
      {"archive of a queue, keyset", list_archived_jobs_after_page(d, queue, cursor, 10), false},
      {"archive of a queue and task", list_archived_jobs_page(d, filter(std::nullopt, "q", "t"), 10, 0), false},
      {"both tables, a queue, by its index", list_jobs_in_both_tables(d, queue, 10, 1000), true},
      {"both tables, a queue, keyset, by its index", list_jobs_in_both_tables_after(d, queue, cursor, 10), true},
      {"both tables, a queue", list_jobs_in_both_tables(d, queue, 10, 1000, kInOrder), false},
      {"both tables, a queue, keyset", list_jobs_in_both_tables_after(d, queue, cursor, 10, kInOrder), false},
  };
  for (const auto& [name, statement, live_sorts] : by_status) {
    SCOPED_TRACE(name);
    const auto p = plan(statement);
    EXPECT_TRUE(sorts_only(p, live_sorts)) << p;
    // Each finished status read as a range of its own.
    std::size_t ranges = 0;
    for (std::size_t at = p.find("status=?"); at != std::string::npos; at = p.find("status=?", at + 1)) ++ranges;
    EXPECT_GE(ranges, 4u) << p;
  }
  // The Pending jobs alone are read as their filter decides, whatever the
  // newest jobs hold.
  const auto pending_read = storage::sql_common::live_read_of_filter(d, filter(0));
  ASSERT_EQ(pending_read, kInOrder);
  const std::vector<std::pair<const char*, sql::Statement>> live = {
      {"pending jobs", list_live_jobs(d, filter(0), 10, 0, *pending_read)},
      {"pending jobs, deep", list_live_jobs(d, filter(0), 10, 5000, *pending_read)},
      {"pending jobs, keyset", list_live_jobs_after(d, filter(0), cursor, 10, *pending_read)},
      {"a queue's live jobs", list_live_jobs(d, queue, 10, 0, kInOrder)},
      {"a task's pending jobs, keyset", list_live_jobs_after(d, filter(0, std::nullopt, "t"), cursor, 10, kInOrder)},
      {"both tables, a task", list_jobs_in_both_tables(d, filter(std::nullopt, std::nullopt, "t"), 10, 0, kInOrder)},
  };
  for (const auto& [name, statement] : live) {
    SCOPED_TRACE(name);
    const auto p = plan(statement);
    EXPECT_TRUE(sorts_only(p, false)) << p;
    EXPECT_EQ(p.find("idx_jobs_claim"), std::string::npos) << p;
    EXPECT_EQ(p.find("idx_jobs_task_status"), std::string::npos) << p;
  }
  // The count that chooses: the window's newest jobs through the creation
  // index, then each by its id, never every job of the queue or task.
  for (const auto& f : {queue, filter(0, "q", "t")}) {
    const auto p = plan(recent_live_jobs_held(d, f, cursor, 40));
    EXPECT_NE(p.find("idx_jobs_created_id"), std::string::npos) << p;
    EXPECT_EQ(p.find("idx_jobs_claim"), std::string::npos) << p;
    EXPECT_EQ(p.find("idx_jobs_task_status"), std::string::npos) << p;
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  }
}

// PostgreSQL keeps a prepared listing's plan for its connection and, after
// five runs, may switch to one generic plan for every value. Once the server
// has statistics of an archive that one status fills, a generic plan for a
// status given as a value reads the whole archive in time order, filtering on
// the status, to list a status that holds no job; the page of such a status
// must still be read through the status's index, with the server's plan
// being the generic one.
TEST_P(ListingPlanTest, APageOfAStatusTheArchiveLacksReadsItsIndexWhateverTheOtherStatusesHold) {
  if (!sc().postgres()) GTEST_SKIP() << "SQLite plans each statement without the values it will be given";
  ASSERT_TRUE(sc().execute(sql::Statement{
      "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at) "
      "SELECT 'j' || i, 't', '\\x00', 5, i / 100, 0 FROM generate_series(1, 3000) AS i",
      {},
      false}));
  ASSERT_TRUE(sc().execute(sql::Statement{"ANALYZE archived_jobs", {}, false}));
  const sql::Dialect d = dialect();
  const std::vector<std::pair<const char*, sql::Statement>> pages = {
      {"by offset", list_archived_jobs_page(d, filter(2), 10, 0)},
      {"by keyset", list_archived_jobs_after_page(d, filter(2), JobCursor{20, "j2000"}, 10)},
      {"by offset, with a queue", list_archived_jobs_page(d, filter(2, "default"), 10, 0)},
  };
  for (const auto& [name, statement] : pages) {
    SCOPED_TRACE(name);
    const auto p = testing::query_plan(sc(), statement);
    EXPECT_EQ(p.find("Filter: "), std::string::npos) << p;
    EXPECT_NE(p.find("Index Cond: "), std::string::npos) << p;
  }
}

// A listing by a queue or a task is planned for its values on each call: a
// connection that lists deep pages of one queue again and again must never
// come to run one generic plan of that listing (which reads the tables in
// time order and filters every row) for the pages of other queues. Such a
// plan is counted by the server for each prepared statement of the session.
// Each listing is still kept prepared, so that its text is parsed once.
TEST_P(ListingPlanTest, PagesOfOneQueueLeaveNoGenericPlanForTheOthers) {
  if (!sc().postgres()) GTEST_SKIP() << "SQLite plans each statement without the values it will be given";
  for (const char* fill :
       {"INSERT INTO jobs (id, queue, task_name, payload, created_at, scheduled_at) "
        "SELECT 'l' || i, 'main', 't', '\\x00', i / 100, 0 FROM generate_series(1, 3000) AS i",
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) "
        "SELECT 'a' || i, 'bulk', 't', '\\x00', 5, i / 100, 0 FROM generate_series(1, 3000) AS i",
        "ANALYZE jobs", "ANALYZE archived_jobs"})
    ASSERT_TRUE(sc().execute(sql::Statement{fill, {}, false}));
  const sql::Dialect d = dialect();
  const std::vector<std::pair<const char*, std::function<sql::Statement(const char*)>>> listings = {
      {"both tables", [&](const char* q) { return list_jobs_in_both_tables(d, filter(std::nullopt, q), 10, 2000); }},
      {"archive", [&](const char* q) { return list_archived_jobs_page(d, filter(5, q), 10, 2000); }},
      {"live jobs", [&](const char* q) { return list_live_jobs(d, filter(std::nullopt, q, "t"), 10, 2000); }},
  };
  for (const auto& [name, listing] : listings) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sc().query(listing("main")));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(sc().query(listing("bulk")));
    ASSERT_TRUE(sc().query(listing("few")));
  }
  auto generic = sc().query(sql::Statement{
      "SELECT count(*) FROM pg_prepared_statements WHERE generic_plans > 0 AND statement LIKE '%queue\" = $%'",
      {},
      false});
  ASSERT_TRUE(generic);
  ASSERT_EQ(generic->rows.size(), 1u);
  EXPECT_EQ(*generic->rows[0].i64(0), 0) << "listings by queue that the server came to plan generically";
  auto kept = sc().query(sql::Statement{"SELECT count(*), coalesce(sum(custom_plans), 0) FROM pg_prepared_statements "
                                        "WHERE statement LIKE '%queue\" = $%'",
                                        {},
                                        false});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->rows.size(), 1u);
  EXPECT_EQ(*kept->rows[0].i64(0), static_cast<std::int64_t>(listings.size())) << "listings by queue kept prepared";
  EXPECT_EQ(*kept->rows[0].i64(1), static_cast<std::int64_t>(listings.size()) * 17) << "runs planned for their values";
  // Within a transaction the server is not told to plan each run for its
  // values (that would last to the transaction's end, for every statement).
  ASSERT_TRUE(sc().execute(sql::Statement{"BEGIN", {}, false}));
  ASSERT_TRUE(sc().query(listings.front().second("few")));
  auto mode = sc().query(sql::Statement{"SELECT current_setting('plan_cache_mode')", {}, false});
  ASSERT_TRUE(sc().execute(sql::Statement{"ROLLBACK", {}, false}));
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode->rows[0].text(0), "auto");
}

// The pages of a finished status's listing: the first, one far down by
// offset, one after a cursor. A table just filled has no statistics yet:
// PostgreSQL then takes a status to hold a few rows in a thousand and, for a
// page that reaches past that many, would read every row of the status
// through a bitmap and sort them all (a page at 50,000 of 100,000 cancelled
// jobs sorted all 100,000). With or without statistics, a page reads the
// filter's index in the listing's order and stops at its own last row, and
// lists the jobs at its place.
TEST_P(ListingPlanTest, APageReadsItsIndexInOrderUpToItsLastRowWithOrWithoutStatistics) {
  const sql::Dialect d = dialect();
  const bool pg = sc().postgres();
  // Autovacuum would gather the statistics a minute after the fill.
  if (pg) {
    ASSERT_TRUE(sc().execute(sql::Statement{"ALTER TABLE archived_jobs SET (autovacuum_enabled = false)", {}, false}));
  }
  // 3,000 cancelled jobs of queue q, 100 a time: job j1xxxx (xxxx from 0001
  // to 3000) is the 3,001 - xxxx-th in the listing's order (created_at DESC, id DESC).
  constexpr std::int64_t kJobs = 3000;
  ASSERT_TRUE(sc().execute(sql::Statement{
      std::string("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                  "INSERT INTO archived_jobs (id, queue, task_name, payload, status, created_at, scheduled_at) "
                  "SELECT 'j' || (10000 + i), 'q', 't', ") +
          (pg ? "'\\x00'" : "X'00'") + ", 5, i / 100, 0 FROM n",
      {},
      false}));
  const auto job = [](std::int64_t i) { return "j" + std::to_string(10000 + i); };
  constexpr std::int64_t kLimit = 10;
  struct Page {
    const char* name;
    std::int64_t offset;
    std::optional<JobCursor> cursor;
    std::int64_t first;  // the job the page begins with
  };
  const std::vector<Page> pages = {
      {"the first page", 0, std::nullopt, kJobs},
      {"a page at offset 2,000", 2000, std::nullopt, kJobs - 2000},
      {"a page after a cursor", 0, JobCursor{2000 / 100, job(2000)}, 1999},
  };
  const std::vector<std::pair<const char*, JobFilter>> filters = {
      {"status", filter(5)},
      {"status and queue", filter(5, "q")},
  };
  for (const bool statistics : {false, true}) {
    if (statistics && pg) {
      ASSERT_TRUE(sc().execute(sql::Statement{"ANALYZE archived_jobs", {}, false}));
    }
    for (const auto& [name, f] : filters) {
      for (const auto& page : pages) {
        SCOPED_TRACE(std::string(name) + ", " + page.name + (statistics ? ", with statistics" : ", without statistics"));
        auto listed = page.cursor ? storage::sql_common::list_jobs_after(sc(), f, kLimit, page.cursor)
                                  : storage::sql_common::list_jobs(sc(), f, kLimit, page.offset);
        ASSERT_TRUE(listed) << listed.error().message();
        std::vector<std::string> ids, expected;
        for (const auto& j : *listed) ids.push_back(j.id);
        for (std::int64_t i = page.first; i > page.first - kLimit; --i) expected.push_back(job(i));
        EXPECT_EQ(ids, expected);
        if (!pg) continue;
        // The plan the server runs for these values, with the rows each read gave.
        auto st = page.cursor ? list_archived_jobs_after_page(d, f, page.cursor, kLimit)
                              : list_archived_jobs_page(d, f, kLimit, page.offset);
        auto explained = sc().query(
            sql::Statement{"EXPLAIN (ANALYZE, COSTS OFF, TIMING OFF) " + st.text, std::move(st.binds), false});
        ASSERT_TRUE(explained) << explained.error().message();
        std::string plan;
        std::int64_t most_read = -1;
        for (const auto& row : explained->rows) {
          const std::string line = row.text(0).value_or("");
          plan += line + "\n";
          const auto at = line.find("actual rows=");
          if (line.find(" Scan ") != std::string::npos && at != std::string::npos)
            most_read = std::max<std::int64_t>(most_read, std::stoll(line.substr(at + 12)));
        }
        EXPECT_EQ(plan.find("Sort"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("Bitmap"), std::string::npos) << plan;
        EXPECT_NE(plan.find("Index Scan Backward"), std::string::npos) << plan;
        EXPECT_GE(most_read, 0) << plan;
        EXPECT_LE(most_read, page.offset + kLimit) << plan;
      }
    }
  }
}

KESTAL_BOTH_DIALECTS(ListingPlanTest);

}  // namespace
}  // namespace kestal::statements
