/*
 * Moves jobs from the live tables to the archive and answers questions that span both. A move
 * inserts the archived row and deletes the live job along with its steps and execution claim,
 * inside a transaction the caller owns. Lookups by id try the live table first and then the
 * archive, and the statistics add up the counts of the two. Listings of the archive read summary
 * rows, while a lookup by id reads the full record.
 */
#include "kestal/storage/sql_common/archive.hpp"

#include "kestal/common/saturating.hpp"
#include "kestal/statements/claims.hpp"
#include "kestal/statements/jobs_inserts.hpp"
#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/statements/steps.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

// Accepts the Result of building a statement, so a statement that could not be built surfaces as
// an error here; what execute returns on success is dropped.
Result<void> run(SqlConn c, const Result<sql::Statement>& stmt) {
  KESTAL_TRY(c.execute(stmt));
  return {};
}

// A record row (23 columns) or a summary row (21: no payload, no result).
Result<Job> read_archived(const db::Row& r, bool record) {
  // The reader remembers a failed column, so the fields can be read in a row and checked once at
  // the end. The job must not be used before that check.
  RowReader rd;
  Job j;
  // Columns are read by position, so the order of these lines must match the select's column list.
  // The payload shifts what follows: status is column 4 of a record but column 3 of a summary.
  std::size_t i = 0;
  j.id = rd(r.text(i++));
  j.queue = rd(r.text(i++));
  j.task_name = rd(r.text(i++));
  if (record) j.payload = rd(r.bytes(i++));
  j.status = st::job_status_from_column(rd(st::read_status_code(r, i++)));
  j.priority = rd(r.i32(i++));
  j.created_at = rd(r.i64(i++));
  j.scheduled_at = rd(r.i64(i++));
  j.started_at = rd(r.opt_i64(i++));
  j.completed_at = rd(r.opt_i64(i++));
  j.retry_count = rd(r.i32(i++));
  j.max_retries = rd(r.i32(i++));
  if (record) j.result = rd(r.opt_bytes(i++));
  j.error = rd(r.opt_text(i++));
  j.timeout_ms = rd(r.i64(i++));
  j.unique_key = rd(r.opt_text(i++));
  j.progress = rd(r.opt_i32(i++));
  j.metadata = rd(r.opt_text(i++));
  j.notes = rd(r.opt_text(i++));
  j.cancel_requested = rd(r.i64(i++)) != 0;
  j.expires_at = rd(r.opt_i64(i++));
  j.result_ttl_ms = rd(r.opt_i64(i++));
  j.namespace_ = rd(r.opt_text(i++));
  if (rd.failed()) return std::unexpected(rd.error());
  return j;
}

// A row lock lasts until its transaction ends, so asking for the lock serves a purpose only when c
// is inside a transaction that goes on to use the answer.
Result<std::optional<Job>> read_live(SqlConn c, std::string_view id, bool lock = false) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(lock ? st::select_job_by_id_for_share(c.dialect(), id)
                                            : st::select_job_by_id(c.dialect(), id)));
  return st::read_first_job(rows);
}

Result<std::optional<Job>> read_archived_by_id(SqlConn c, std::string_view id, bool lock = false) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(lock ? st::select_archived_job_by_id_for_update(c.dialect(), id)
                                            : st::select_archived_job_by_id(c.dialect(), id)));
  // The pointer refers into rows, which therefore has to stay alive until the row is read.
  const db::Row* r = first_row(rows);
  if (!r) return std::optional<Job>{};
  KESTAL_TRY_ASSIGN(auto j, read_archived_job(*r));
  return std::optional<Job>(std::move(j));
}

// Jobs from here carry no payload and no result, as their columns are not selected; a caller that
// needs them has to fetch the job by id.
Result<std::vector<Job>> read_summaries(SqlConn c, const sql::Statement& stmt) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(stmt));
  return read_all<Job>(rows, read_archived_job_summary);
}

// Counts are indexed by status code. A code outside the array is skipped rather than written out
// of bounds, and the sum saturates instead of overflowing.
void add_count(StatusCounts& counts, std::int32_t status, std::int64_t n) {
  if (status < 0 || status >= static_cast<std::int32_t>(counts.size())) return;
  auto& slot = counts[static_cast<std::size_t>(status)];
  slot = sat_add(slot, n);
}

// Both statements feed the same slots: 3 live and 5 archived rows of one status give 8.
Result<StatusCounts> sum_status_counts(SqlConn c, const sql::Statement& live, const sql::Statement& archived) {
  StatusCounts counts{};
  for (const auto* stmt : {&live, &archived}) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(*stmt));
    KESTAL_TRY_ASSIGN(auto got, st::read_status_counts(rows));
    for (const auto& g : got) add_count(counts, g.status, g.count);
  }
  return counts;
}

}  // namespace

Result<Job> read_archived_job(const db::Row& r) { return read_archived(r, true); }
Result<Job> read_archived_job_summary(const db::Row& r) { return read_archived(r, false); }

// Writes the job as passed in, not as stored, so the caller sets its final status and times
// beforehand. The first failure stops the sequence and leaves the earlier writes in place, so the
// caller must roll the transaction back.
Result<void> archive_job(SqlConn tx, const Job& job) {
  const auto d = tx.dialect();
  if (auto r = run(tx, st::insert_archived_job(d, job)); !r) return r;
  if (auto r = run(tx, st::delete_job_by_id(d, job.id)); !r) return r;
  if (auto r = run(tx, st::delete_job_steps_for_job(d, job.id)); !r) return r;
  return run(tx, st::delete_execution_claim(d, job.id));
}

// Same effect as archive_job on each job. Postgres gets batched statements sent together; other
// dialects go job by job.
Result<void> archive_jobs(SqlConn tx, std::span<const Job> jobs) {
  if (jobs.empty()) return {};
  if (!tx.postgres()) {
    for (const auto& job : jobs) KESTAL_TRY(archive_job(tx, job));
    return {};
  }
  const auto d = tx.dialect();
  std::vector<sql::Statement> writes;
  // Splits the inserts into groups of at most kArchiveGroup rows. Were that 100, 250 jobs would
  // give inserts of 100, 100 and 50. A batch that cannot be built returns before any write is
  // sent.
  for (std::size_t i = 0; i < jobs.size(); i += kArchiveGroup) {
    const std::size_t n = std::min(kArchiveGroup, jobs.size() - i);
    KESTAL_TRY_ASSIGN(auto rows, st::insert_archived_jobs_batch(jobs.subspan(i, n)));
    writes.push_back(std::move(rows));
  }
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const auto& job : jobs) ids.push_back(job.id);
  // The deletes are queued behind the inserts and cover the full list of ids, not one group.
  writes.push_back(st::delete_jobs_by_ids(d, ids));
  writes.push_back(st::delete_job_steps_for_jobs(d, ids));
  // This last use may move ids away; a statement added after it would find the list emptied.
  writes.push_back(st::delete_execution_claims_for_jobs(d, std::move(ids)));
  KESTAL_TRY(tx.run_together(writes));
  return {};
}

// Looks at the live table first because jobs move from there to the archive: one archived between
// the two reads is still found, which the opposite order could miss.
Result<std::optional<Job>> get_job(SqlConn c, std::string_view id, const std::optional<std::string>& ns) {
  auto job = read_live(c, id);
  if (!job) return job;
  if (!*job) {
    job = read_archived_by_id(c, id);
    if (!job) return job;
  }
  // No namespace given means no filter. Otherwise a job of another namespace, or of none, is
  // answered like an unknown id.
  if (*job && ns && (*job)->namespace_ != ns) return std::optional<Job>{};
  return job;
}

// Tells whether a job can be accepted as a dependency. Unlike in get_job, the namespace is
// compared even when absent: without one, only a job that has none matches.
Result<bool> lookup_job(SqlConn c, std::string_view id, const std::optional<std::string>& ns) {
  // Share-locked: a cancellation of this row waits for the enqueue that
  // accepts it, and its cascade then sees the new edge.
  KESTAL_TRY_ASSIGN(auto live, read_live(c, id, true));
  // A live row settles the answer, and the archive is not consulted.
  if (live) {
    const Job& j = *live;
    return j.status != JobStatus::Dead && j.status != JobStatus::Cancelled && j.namespace_ == ns;
  }
  // Locked: the purge of this row waits for the enqueue that accepts it.
  KESTAL_TRY_ASSIGN(auto archived, read_archived_by_id(c, id, true));
  if (!archived) return false;
  // In the archive only a completed job will do; one that ended in any other way is refused.
  return archived->status == JobStatus::Complete && archived->namespace_ == ns;
}

Result<StatusCounts> job_stats(SqlConn c, const std::optional<std::string>& ns) {
  return sum_status_counts(c, st::count_jobs_by_status(c.dialect(), ns), st::count_archived_by_status(c.dialect(), ns));
}

Result<StatusCounts> job_stats_by_queue(SqlConn c, std::string_view queue, const std::optional<std::string>& ns) {
  return sum_status_counts(c, st::count_jobs_by_status_in_queue(c.dialect(), queue, ns),
                           st::count_archived_by_status_for_queue(c.dialect(), queue, ns));
}

// Builds the map from the rows returned, so a queue with no live or archived jobs has no entry
// rather than one of zeros.
Result<std::map<std::string, StatusCounts>> job_stats_all_queues(SqlConn c, const std::optional<std::string>& ns) {
  std::map<std::string, StatusCounts> out;
  for (const auto& stmt :
       {st::count_jobs_by_queue_and_status(c.dialect(), ns), st::count_archived_by_queue_status(c.dialect(), ns)}) {
    KESTAL_TRY_ASSIGN(auto rows, c.query(stmt));
    KESTAL_TRY_ASSIGN(auto got, st::read_queue_status_counts(rows));
    // The first row of a queue creates its entry with zeroed counts, and archived rows then add to
    // what the live ones left there.
    for (const auto& g : got) add_count(out[g.queue], g.status, g.count);
  }
  return out;
}

Result<std::vector<Job>> list_archived(SqlConn c, std::int64_t limit, std::int64_t offset,
                                       const std::optional<std::string>& ns) {
  return read_summaries(c, st::list_archived(c.dialect(), limit, offset, ns));
}

Result<std::vector<Job>> list_archived_after(SqlConn c, std::int64_t limit,
                                             const std::optional<st::ArchivedCursor>& cursor,
                                             const std::optional<std::string>& ns) {
  return read_summaries(c, st::list_archived_after(c.dialect(), limit, cursor, ns));
}

Result<std::vector<Job>> list_archived_jobs_page(SqlConn c, const st::JobListFilter& f, std::int64_t limit,
                                                 std::int64_t offset) {
  return read_summaries(c, st::list_archived_jobs_page(c.dialect(), f, limit, offset));
}

// Continues from a cursor instead of an offset, so rows added or purged ahead of that position do
// not shift the next page.
Result<std::vector<Job>> list_archived_jobs_after_page(SqlConn c, const st::JobListFilter& f,
                                                       const std::optional<st::JobCursor>& cursor,
                                                       std::int64_t limit) {
  return read_summaries(c, st::list_archived_jobs_after_page(c.dialect(), f, cursor, limit));
}

}  // namespace kestal::storage::sql_common
