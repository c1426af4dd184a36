/*
 * Moves finished jobs older than a cutoff out of the live table into the archive. PostgreSQL does
 * this in one statement. SQLite needs the copy first and then the delete, both with the same
 * cutoff, because a delete run first leaves nothing to copy. The cutoff is exclusive: at 1000, a
 * job completed at 999 moves and one completed at 1000 stays.
 */
#include "kestal/statements/archive_old_jobs.hpp"

#include <string>

#include "kestal/sql/value.hpp"

namespace kestal::statements {
namespace {

// The columns both tables share; has_deps, topic, subscription_name and
// debounce_key stay behind.
constexpr const char* kColumns =
    "id, queue, task_name, payload, status, priority, created_at, scheduled_at, started_at, completed_at, "
    "retry_count, max_retries, result, error, timeout_ms, unique_key, progress, metadata, notes, "
    "cancel_requested, expires_at, result_ttl_ms, namespace";

// Complete, Failed, Dead and Cancelled: every status a job does not leave.
constexpr const char* kFinished = "status IN (2, 3, 4, 5) AND completed_at IS NOT NULL AND completed_at < ";

}  // namespace

// A job whose id is already archived is still deleted from jobs; the existing archive row is kept.
sql::Statement move_old_jobs_to_archive_pg(std::int64_t cutoff) {
  std::string text = std::string("WITH moved AS (DELETE FROM jobs WHERE ") + kFinished + "$1 RETURNING " + kColumns +
                     ") INSERT INTO archived_jobs (" + kColumns + ") SELECT " + kColumns +
                     " FROM moved ON CONFLICT (id) DO NOTHING";
  return sql::Statement{std::move(text), {sql::int8(cutoff)}, true};
}

sql::Statement copy_old_jobs_to_archive_sqlite(std::int64_t cutoff) {
  std::string text = std::string("INSERT OR IGNORE INTO archived_jobs (") + kColumns + ") SELECT " + kColumns +
                     " FROM jobs WHERE " + kFinished + "?";
  return sql::Statement{std::move(text), {sql::int8(cutoff)}, true};
}

sql::Statement delete_old_finished_jobs_sqlite(std::int64_t cutoff) {
  return sql::Statement{std::string("DELETE FROM jobs WHERE ") + kFinished + "?", {sql::int8(cutoff)}, true};
}

}  // namespace kestal::statements
