// The job listings over the live and the archived table on either SQL backend,
// and the two in-flight counts. Reads only, each statement on its own.
//
// A terminal status (Complete, Failed, Dead, Cancelled) reads only the
// archive, any other status only the live table, no status both, merged
// newest first. A limit below 1 reads nothing; an offset below 0 counts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestal/model/error.hpp"
#include "kestal/model/job.hpp"
#include "kestal/statements/jobs_listings.hpp"
#include "kestal/storage/sql_common/sql_conn.hpp"

namespace kestal::storage::sql_common {

// Offset paging by created_at, newest first. Without a status both tables are
// read up to limit + offset rows each (saturating), then merged with live rows
// first among equal times.
Result<std::vector<Job>> list_jobs(SqlConn c, const statements::JobListFilter& f, std::int64_t limit,
                                   std::int64_t offset);
// Keyset paging by (created_at, id), newest first, strictly after the cursor.
Result<std::vector<Job>> list_jobs_after(SqlConn c, const statements::JobListFilter& f, std::int64_t limit,
                                         const std::optional<statements::JobCursor>& cursor);

// How SQLite reads a listing's live jobs (statements::LiveRead), where the
// filters alone decide; none where the newest live jobs decide (a listing
// reads them first). The Pending jobs alone (no queue or task) are always
// read in creation order: nearly every live job is Pending (the others run,
// at most as many as the workers run at once), where the status index would
// give every Pending job to sort. A queue or a task, with no namespace and no
// status but Pending, is read in creation order when the newest live jobs
// hold the page. Any other filter, and every PostgreSQL listing, is read
// through the filters' index.
std::optional<statements::LiveRead> live_read_of_filter(sql::Dialect d, const statements::JobListFilter& f);

// Running jobs of the task (every namespace without one).
Result<std::uint64_t> count_running_by_task(SqlConn c, std::string_view task_name,
                                            const std::optional<std::string>& ns);
// Pending jobs of the queue in every namespace, due or not.
Result<std::uint64_t> count_pending_by_queue(SqlConn c, std::string_view queue);

}  // namespace kestal::storage::sql_common
