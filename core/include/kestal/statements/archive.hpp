// Statements over `archived_jobs`: finished jobs, moved out of `jobs` in the
// transaction that gave them their final status.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/sql/sql.hpp"
#include "kestal/statements/jobs_listings.hpp"

namespace kestal::statements {

// The 23 columns in table (and insert) order: the jobs columns from id to
// result_ttl_ms, then namespace.
inline constexpr std::array<std::string_view, 23> kArchivedJobColumns = {
    "id",          "queue",        "task_name",  "payload",      "status",           "priority",
    "created_at",  "scheduled_at", "started_at", "completed_at", "retry_count",      "max_retries",
    "result",      "error",        "timeout_ms", "unique_key",   "progress",         "metadata",
    "notes",       "cancel_requested", "expires_at", "result_ttl_ms", "namespace"};

std::vector<sql::Expr> archived_jobs_record_columns();   // the 23
std::vector<sql::Expr> archived_jobs_summary_columns();  // without payload and result (21)

// The 23 insert values of a finished job; the 11 optional ones are absent when
// the job has nothing for them. has_deps and debounce_key are not stored.
std::vector<sql::Cell> archived_job_values(const Job& job);
Result<sql::Statement> insert_archived_job(sql::Dialect d, const Job& job);
// PostgreSQL: all jobs in one statement (not cacheable); no jobs:
// SELECT 1 FROM "archived_jobs" WHERE 1=0.
Result<sql::Statement> insert_archived_jobs_batch(std::span<const Job> jobs);
// Record columns, LIMIT 1.
sql::Statement select_archived_job_by_id(sql::Dialect d, std::string_view id);
// The same with FOR UPDATE on PostgreSQL (SQLite's write transaction already
// excludes other writers): an enqueue that accepts an archived dependency holds
// the row until it commits, so a concurrent purge cannot remove it in between.
sql::Statement select_archived_job_by_id_for_update(sql::Dialect d, std::string_view id);

// Purge batches (ids, any order) and retention counts. The own-TTL test is
// written (result_ttl_ms < (now - completed_at)) so that no stored TTL can
// overflow the arithmetic; completed_at is a clock reading, never negative.
sql::Statement select_archived_ids_completed_before(sql::Dialect d, std::int32_t status, std::int64_t cutoff,
                                                    std::int64_t limit);
sql::Statement select_archived_ids_expired_no_ttl(sql::Dialect d, std::int64_t cutoff, std::int64_t limit);
sql::Statement select_archived_ids_ttl_expired(sql::Dialect d, std::int64_t now, std::int64_t limit);
sql::Statement count_archived_expired_no_ttl(sql::Dialect d, std::int64_t cutoff);
sql::Statement count_archived_ttl_expired(sql::Dialect d, std::int64_t now);

// COUNT(*) of the listed archived jobs whose status is not `status`.
sql::Statement count_archived_not_in_status(sql::Dialect d, std::vector<std::string> ids, std::int32_t status);
// Ids among `ids` of archived jobs in `status`.
sql::Statement select_archived_ids_in_status(sql::Dialect d, std::vector<std::string> ids, std::int32_t status);

// (status, count) and (queue, status, count) groupings; without a namespace
// every row counts.
sql::Statement count_archived_by_status(sql::Dialect d, const std::optional<std::string>& ns);
sql::Statement count_archived_by_status_for_queue(sql::Dialect d, std::string_view queue,
                                                  const std::optional<std::string>& ns);
sql::Statement count_archived_by_queue_status(sql::Dialect d, const std::optional<std::string>& ns);

sql::Statement delete_archived_by_ids(sql::Dialect d, std::vector<std::string> ids);

// Listings, summary columns; negative limits and offsets are bound as 0.
struct ArchivedCursor {
  std::int64_t completed_at = 0;
  std::string id;
};
// completed_at DESC, id DESC.
sql::Statement list_archived(sql::Dialect d, std::int64_t limit, std::int64_t offset,
                             const std::optional<std::string>& ns);
// completed_at DESC, id DESC, strictly after the cursor; the namespace first, then the cursor.
sql::Statement list_archived_after(sql::Dialect d, std::int64_t limit, const std::optional<ArchivedCursor>& cursor,
                                   const std::optional<std::string>& ns);
// The archived rows of the job listing, not yet rendered, in its order
// created_at DESC, id DESC, without a limit: the filters in the order status,
// queue, task, metadata search, error search, created from, created until,
// namespace, then strictly after the cursor when one is given. Searches are
// literal and case-sensitive.
sql::Select archived_jobs_listed(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor);
// The same rows as one select, or, with `by_status`, as one select a status
// of the archive (Complete to Cancelled) and a last one of any other status
// (none, as the archive keeps only finished jobs), each in that order, for a
// listing to merge.
std::vector<sql::Select> archived_jobs_listed_parts(sql::Dialect d, const JobListFilter& f,
                                                    const std::optional<JobCursor>& cursor, bool by_status);
// The selects of one page of a listing that reads the archive as
// archived_jobs_listed_parts() gives it, in one part or by status: each in
// the listing's order, with no limit or offset, in the order the page
// merges them.
using ArchivedListingParts = std::function<std::vector<sql::Select>(
    const JobListFilter&, const std::optional<JobCursor>&, bool by_status)>;
// One page (created_at DESC, id DESC; the limit, then the offset when given)
// of the selects `parts` gives: one select is read alone, more are merged.
// SQLite reads a queue's archived jobs, when no status is asked, one status at
// a time through the index (queue, status, created_at, id), each in the
// listing's order, instead of reading and sorting every archived job of the
// queue; every other listing reads it in one part. `live_form` tells apart
// the texts of the selects `parts` gives besides the archive's: 0, none (the
// archive alone); 1 or 2, a select of the live jobs first, in one of two forms.
sql::Statement archived_listing_page(sql::Dialect d, const JobListFilter& f, const std::optional<JobCursor>& cursor,
                                     std::int64_t limit, std::optional<std::int64_t> offset, int live_form,
                                     const ArchivedListingParts& parts);
// The archived part of the job listing, created_at DESC, id DESC, at most
// `limit` rows: by offset, or by keyset.
sql::Statement list_archived_jobs_page(sql::Dialect d, const JobListFilter& f, std::int64_t limit,
                                       std::int64_t offset);
sql::Statement list_archived_jobs_after_page(sql::Dialect d, const JobListFilter& f,
                                             const std::optional<JobCursor>& cursor, std::int64_t limit);

}  // namespace kestal::statements
