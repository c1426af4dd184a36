// Reads of `jobs` assembled per call from optional filters: the job listings,
// the maintenance scans and the lookups of the completion, cascade and unique
// enqueue paths; and which tables a job listing reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/job.hpp"
#include "kestal/model/job_filter.hpp"
#include "kestal/sql/sql.hpp"

namespace kestal::statements {

// The filters of the job listings (model/job_filter.hpp).
using JobListFilter = JobFilter;

// A position in the order created_at DESC, id DESC (a parsed keyset cursor).
struct JobCursor {
  std::int64_t created_at = 0;
  std::string id;
};

// How a listing's live jobs are read: through the index its filters choose,
// or in creation order through the index (created_at, id), testing each job
// against the filters and stopping when the page is full. The second reads
// no job twice and sorts none, and costs as many jobs as lie before the
// page's last one: few where the filters hold most of the newest jobs
// (recent_live_jobs_held() tells), every live job where they hold none. Both
// give the same rows. Which one SQLite uses for a listing is chosen in
// storage (sql_common/job_listings.hpp); PostgreSQL reads by filter.
enum class LiveRead { ByFilter, InCreationOrder };

// Every filter of `f` as one left-nested predicate (none when no filter is given).
std::optional<sql::Expr> job_list_predicate(sql::Dialect d, const JobListFilter& f,
                                            LiveRead read = LiveRead::ByFilter);

// One row when the live jobs the filters hold (strictly after the cursor,
// when given) are `at_least` or more, read through the filters' index; none
// otherwise.
sql::Statement live_jobs_held_at_least(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                       std::int64_t at_least);
// COUNT(*) of the `window` newest live jobs (strictly after the cursor, when
// given) that the filters of `f` hold: read in creation order, the window's
// jobs alone.
sql::Statement recent_live_jobs_held(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                     std::int64_t window);

// A PostgreSQL listing filtered on a value (a queue, a task, a namespace, a
// text or a time range: any filter but the status, which the text holds) is
// planned for its values on each call instead of being prepared and kept:
// after five runs of a kept statement the server may reuse one plan made for
// any value, which for such a filter reads a table in time order and filters
// every row (after a few deep pages of one queue, a page of a queue that
// holds few jobs read the whole archive). The plan of each call costs what
// the server's own custom plans cost before that switch. SQLite, whose plan
// never depends on the values, keeps every listing.
void plan_listing_for_its_values(sql::Statement& st, sql::Dialect d, const JobListFilter& f);

// Renders a run-time-built read of `jobs` (text searches included).
sql::Statement render_jobs_select(const sql::Select& s, sql::Dialect d);

// Live jobs newest first (created_at DESC, id DESC), summary columns. A
// negative limit or offset is bound as 0 (an empty page, never "no limit").
sql::Statement list_live_jobs(sql::Dialect d, const JobListFilter& f, std::int64_t limit, std::int64_t offset,
                              LiveRead read = LiveRead::ByFilter);
// One keyset page (created_at DESC, id DESC) strictly after the cursor, summary
// columns; a limit below 1 is bound as 0.
sql::Statement list_live_jobs_after(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                    std::int64_t limit, LiveRead read = LiveRead::ByFilter);
// The live and the archived jobs in one statement, so that both tables are
// read at one moment and a job that finishes meanwhile is read once, live or
// archived: one page of both tables in the order created_at DESC, id DESC, in
// the live summary columns (an archived row reads has_deps false and no
// debounce key). Each table is read in that order where an index gives it
// and the engine merges the two, skipping the offset itself: the caller
// receives the page alone, however deep the offset. By offset, or strictly
// after the cursor when one is given; negative limits and offsets bind as 0.
sql::Statement list_jobs_in_both_tables(sql::Dialect d, const JobListFilter& f, std::int64_t limit,
                                        std::int64_t offset, LiveRead read = LiveRead::ByFilter);
sql::Statement list_jobs_in_both_tables_after(sql::Dialect d, const JobListFilter& f,
                                              const std::optional<JobCursor>& cursor, std::int64_t limit,
                                              LiveRead read = LiveRead::ByFilter);

// Running jobs whose started_at + timeout_ms lies before now; summary columns.
// With `limit`, at most that many rows, so maintenance can work through them in
// pages (handled jobs leave Running and drop out of the next page).
sql::Statement list_timed_out_jobs(sql::Dialect d, std::int64_t now, const std::optional<std::string>& ns,
                                   std::optional<std::int64_t> limit = std::nullopt);
// Running jobs among the ids of orphaned claims; summary columns. Callers skip
// it for an empty id list.
sql::Statement select_orphaned_claim_jobs(sql::Dialect d, std::span<const std::string> ids,
                                          const std::optional<std::string>& ns);
// COUNT(*) of a task's running jobs.
sql::Statement count_running_by_task(sql::Dialect d, std::string_view task_name,
                                     const std::optional<std::string>& ns);
// The Pending or Running job holding a unique key, record columns, LIMIT 1.
// Exact namespace scope: without a namespace only jobs without one match.
sql::Statement find_active_by_unique_key(sql::Dialect d, std::string_view unique_key,
                                         const std::optional<std::string>& ns);
// The Pending or Running jobs holding any of `keys` in exactly this namespace,
// record columns: at most one a key (the unique index admits no second), in
// no particular order. PostgreSQL binds the keys as one array; SQLite binds
// each, so its callers keep a list within the engine's bind limit.
sql::Statement find_active_by_unique_keys(sql::Dialect d, std::vector<std::string> keys,
                                          const std::optional<std::string>& ns);
// Pending jobs among the collected dependents, record columns. With `lock`,
// PostgreSQL reads FOR UPDATE (rows finished meanwhile by another writer drop out).
sql::Statement select_pending_dependents(sql::Dialect d, std::span<const std::string> ids,
                                         const std::optional<std::string>& ns, bool lock = false);
// The Running job to complete, record columns, LIMIT 1; no row means the
// completion fails with JobNotFound for the id. `lock` as above.
sql::Statement select_running_job(sql::Dialect d, std::string_view id, const std::optional<std::string>& ns,
                                  bool lock = false);
// The Running jobs among the listed ids (a batch completion), record columns.
sql::Statement select_running_jobs(sql::Dialect d, std::span<const std::string> ids,
                                   const std::optional<std::string>& ns, bool lock = false);

// ---- the tables a job listing reads -----------------------------------------------

enum class ListingSource : std::uint8_t { Live, Archived, Both };
// A terminal status (Complete, Failed, Dead, Cancelled) is listed from the
// archive only, any other status from the live table only, no status from both.
ListingSource listing_source(const std::optional<std::int32_t>& status);

}  // namespace kestal::statements
