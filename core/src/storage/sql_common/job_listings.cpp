#include "kestal/storage/sql_common/job_listings.hpp"

#include "kestal/statements/jobs_queries.hpp"
#include "kestal/statements/jobs_rows.hpp"
#include "kestal/storage/listing_reads.hpp"
#include "kestal/storage/sql_common/archive.hpp"

namespace kestal::storage::sql_common {

namespace st = kestal::statements;

std::optional<st::LiveRead> live_read_of_filter(sql::Dialect d, const st::JobListFilter& f) {
  if (d != sql::Dialect::Sqlite) return st::LiveRead::ByFilter;
  const bool pending = f.status == job_status_code(JobStatus::Pending);
  if (pending && !f.queue && !f.task_name) return st::LiveRead::InCreationOrder;
  if ((f.queue || f.task_name) && !f.ns && (!f.status || pending)) return std::nullopt;
  return st::LiveRead::ByFilter;
}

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

// The live jobs of a page by queue or task are read in creation order when
// the newest live jobs (after the cursor) hold the page's rows and those it
// skips several times over: that read then stops within them. Otherwise
// (the filter holds few of the newest jobs, or the page lies deep) through
// the filter's index, which reads and sorts every live job it holds. The
// count reads the window's jobs alone.
// A filter that holds fewer than kFewJobs live jobs is read through its
// index at once: sorting those costs less than the count over the newest.
constexpr std::int64_t kWindowPerRow = 4;
constexpr std::int64_t kMostRowsInOrder = 1024;
constexpr std::int64_t kFewJobs = 100;

Result<st::LiveRead> live_read(SqlConn c, const st::JobListFilter& f, const std::optional<st::JobCursor>& cursor,
                               std::int64_t rows) {
  if (auto read = live_read_of_filter(c.dialect(), f)) return *read;
  if (rows > kMostRowsInOrder) return st::LiveRead::ByFilter;
  KESTAL_TRY_ASSIGN(auto many, c.query(st::live_jobs_held_at_least(c.dialect(), f, cursor, std::max(rows, kFewJobs))));
  if (many.empty()) return st::LiveRead::ByFilter;
  KESTAL_TRY_ASSIGN(auto held, c.query(st::recent_live_jobs_held(c.dialect(), f, cursor, rows * kWindowPerRow)));
  KESTAL_TRY_ASSIGN(const auto n, db::count_or_zero(held));
  return n >= static_cast<std::uint64_t>(rows) ? st::LiveRead::InCreationOrder : st::LiveRead::ByFilter;
}

}  // namespace

Result<std::vector<Job>> list_jobs(SqlConn c, const st::JobListFilter& f, std::int64_t limit, std::int64_t offset) {
  if (limit < 1) return std::vector<Job>{};
  offset = std::max<std::int64_t>(offset, 0);
  const auto source = st::listing_source(f.status);
  if (source == st::ListingSource::Archived)
    return read_archived_page([&] { return list_archived_jobs_page(c, f, limit, offset); });
  const std::int64_t rows = offset > INT64_MAX - limit ? INT64_MAX : offset + limit;
  KESTAL_TRY_ASSIGN(const auto read, live_read(c, f, std::nullopt, rows));
  if (source == st::ListingSource::Live)
    return read_live_summaries(c, st::list_live_jobs(c.dialect(), f, limit, offset, read));
  return read_live_summaries(c, st::list_jobs_in_both_tables(c.dialect(), f, limit, offset, read));
}

Result<std::vector<Job>> list_jobs_after(SqlConn c, const st::JobListFilter& f, std::int64_t limit,
                                         const std::optional<st::JobCursor>& cursor) {
  if (limit < 1) return std::vector<Job>{};
  const auto source = st::listing_source(f.status);
  if (source == st::ListingSource::Archived)
    return read_archived_page([&] { return list_archived_jobs_after_page(c, f, cursor, limit); });
  KESTAL_TRY_ASSIGN(const auto read, live_read(c, f, cursor, limit));
  if (source == st::ListingSource::Live)
    return read_live_summaries(c, st::list_live_jobs_after(c.dialect(), f, cursor, limit, read));
  return read_live_summaries(c, st::list_jobs_in_both_tables_after(c.dialect(), f, cursor, limit, read));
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
