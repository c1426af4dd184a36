// Archived jobs on either SQL backend: archiving a finished job, lookups that
// read the live table first and the archive second, statistics over both,
// and the archive listings.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/db/rows.hpp"
#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/archive.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Inside the caller's write transaction: stores `job` as given (its final
// status, completed_at, result and error already set) in archived_jobs, then
// deletes its live row, its recorded steps and its execution claim. A job
// already archived fails on the insert, before any delete.
Result<void> archive_job(SqlConn tx, const Job& job);
// The same for many jobs at once. On PostgreSQL in a number of statements
// that does not grow with their count (up to kArchiveGroup jobs an insert): the
// archived rows go a group per insert and the live rows, steps and claims one
// delete each by an array of ids, all in one round trip. On SQLite, whose
// statements cost no round trip, archive_job() per job, its statements kept
// prepared: lists of ids gain nothing there.
Result<void> archive_jobs(SqlConn tx, std::span<const Job> jobs);
// Rows per multi-row archive insert on PostgreSQL (23 binds a row, within the
// protocol's 65535).
inline constexpr std::size_t kArchiveGroup = 2000;

// The job by id, live first, then archived. With a namespace, a job whose
// namespace is absent or differs is not found.
Result<std::optional<Job>> get_job(SqlConn c, std::string_view id, const std::optional<std::string>& ns);

// Whether `id` may be a dependency of a new job in namespace `ns` (an absent
// namespace matches only an absent one): a live job unless Dead or Cancelled,
// an archived job only when Complete. Run inside the enqueue transaction: on
// PostgreSQL the row read stays locked until the enqueue ends (a live row with
// a share lock, so that a cancellation waits and its cascade sees the new
// edge; an archived row for update, so that a purge waits).
Result<bool> lookup_job(SqlConn c, std::string_view id, const std::optional<std::string>& ns);

// Rows read back into jobs: a status outside 0..5 reads as Pending; from the
// summary columns the payload is empty and the result absent.
Result<Job> read_archived_job(const db::Row& r);
Result<Job> read_archived_job_summary(const db::Row& r);

// Job counts per status code 0..5 (pending, running, completed, failed, dead,
// cancelled): the live and the archived count of a status are added (a job
// finished but not yet moved to the archive counts once, under its table).
// Stored codes outside 0..5 are ignored.
using StatusCounts = std::array<std::int64_t, 6>;
Result<StatusCounts> job_stats(SqlConn c, const std::optional<std::string>& ns);
Result<StatusCounts> job_stats_by_queue(SqlConn c, std::string_view queue, const std::optional<std::string>& ns);
// Per queue name; a queue seen in either table has an entry.
Result<std::map<std::string, StatusCounts>> job_stats_all_queues(SqlConn c, const std::optional<std::string>& ns);

// Archive listings (summary columns; a negative limit reads nothing, a negative
// offset reads from the start).
Result<std::vector<Job>> list_archived(SqlConn c, std::int64_t limit, std::int64_t offset,
                                       const std::optional<std::string>& ns);
Result<std::vector<Job>> list_archived_after(SqlConn c, std::int64_t limit,
                                             const std::optional<statements::ArchivedCursor>& cursor,
                                             const std::optional<std::string>& ns);
Result<std::vector<Job>> list_archived_jobs_page(SqlConn c, const statements::JobListFilter& f, std::int64_t limit,
                                                 std::int64_t offset);
Result<std::vector<Job>> list_archived_jobs_after_page(SqlConn c, const statements::JobListFilter& f,
                                                       const std::optional<statements::JobCursor>& cursor,
                                                       std::int64_t limit);

}  // namespace kestal::storage::sql_common
