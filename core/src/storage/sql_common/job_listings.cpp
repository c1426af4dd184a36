#include "kestal/storage/sql_common/job_listings.hpp"

#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/listing_reads.hpp"
#include "kestal/storage/sql_common/archive.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

namespace {

Result<std::vector<Job>> read_live_summaries(SqlConn c, const sql::Statement& stmt) {
  auto rows = c.query(stmt);
  after_listing_read();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return st::read_job_summaries(*rows);
}

// A page of the archive alone, as list_archived_jobs_page or its keyset form reads it.
template <class Read>
Result<std::vector<Job>> read_archived_page(Read&& read) {
  auto page = read();
  after_listing_read();
  return page;
}

}  // namespace

Result<std::vector<Job>> list_jobs(SqlConn c, const st::JobListFilter& f, std::int64_t limit, std::int64_t offset) {
  if (limit < 1) return std::vector<Job>{};
  offset = std::max<std::int64_t>(offset, 0);
  switch (st::listing_source(f.status)) {
    case st::ListingSource::Archived:
      return read_archived_page([&] { return list_archived_jobs_page(c, f, limit, offset); });
    case st::ListingSource::Live:
      return read_live_summaries(c, st::list_live_jobs(c.dialect(), f, limit, offset));
    case st::ListingSource::Both:
      break;
  }
  return read_live_summaries(c, st::list_jobs_in_both_tables(c.dialect(), f, limit, offset));
}

Result<std::vector<Job>> list_jobs_after(SqlConn c, const st::JobListFilter& f, std::int64_t limit,
                                         const std::optional<st::JobCursor>& cursor) {
  if (limit < 1) return std::vector<Job>{};
  switch (st::listing_source(f.status)) {
    case st::ListingSource::Archived:
      return read_archived_page([&] { return list_archived_jobs_after_page(c, f, cursor, limit); });
    case st::ListingSource::Live:
      return read_live_summaries(c, st::list_live_jobs_after(c.dialect(), f, cursor, limit));
    case st::ListingSource::Both:
      break;
  }
  return read_live_summaries(c, st::list_jobs_in_both_tables_after(c.dialect(), f, cursor, limit));
}

Result<std::uint64_t> count_running_by_task(SqlConn c, std::string_view task_name,
                                            const std::optional<std::string>& ns) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_running_by_task(c.dialect(), task_name, ns)));
  return db::count_or_zero(rows);
}

Result<std::uint64_t> count_pending_by_queue(SqlConn c, std::string_view queue) {
  KESTAL_TRY_ASSIGN(auto rows, c.query(st::count_jobs_in_queue_with_status(c.dialect(), queue, JobStatus::Pending)));
  return db::count_or_zero(rows);
}

}  // namespace kestal::storage::sql_common
