// Moving finished jobs that are still in the live table into the archive, in
// bulk (used after migrations and by the queue API with an age cut-off).
#pragma once

#include <cstdint>

#include "kestal/sql/statement.hpp"

namespace kestal::statements {

// PostgreSQL: one statement that deletes the finished jobs (Complete, Failed,
// Dead, Cancelled) completed before `cutoff` from jobs and inserts exactly the
// deleted rows into archived_jobs (an id already archived keeps its archived
// row). Its row count is the number of rows inserted. One statement, so a job
// that finishes while it runs is either moved whole or left alone.
sql::Statement move_old_jobs_to_archive_pg(std::int64_t cutoff);

// SQLite: the same move as two statements for one write transaction: copy
// (INSERT OR IGNORE; its row count is the result), then delete the same rows.
sql::Statement copy_old_jobs_to_archive_sqlite(std::int64_t cutoff);
sql::Statement delete_old_finished_jobs_sqlite(std::int64_t cutoff);

}  // namespace kestal::statements
