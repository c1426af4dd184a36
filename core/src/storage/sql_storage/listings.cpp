// The job listings over live and archived jobs, and the archive listings.
#include "sql_storage.hpp"

#include "kestal/storage/sql_common/archive.hpp"
#include "kestal/storage/sql_common/job_listings.hpp"

namespace kestal::storage {

using sql_common::SqlConn;
namespace st = kestal::statements;

namespace {

// Sets these four fields and leaves anything else in JobFilter at its default. queue and task_name
// arrive by value and are moved in; ns arrives by reference and is copied.
JobFilter plain_filter(std::optional<std::int32_t> status, std::optional<std::string> queue,
                       std::optional<std::string> task_name, const std::optional<std::string>& ns) {
  JobFilter f;
  f.status = status;
  f.queue = std::move(queue);
  f.task_name = std::move(task_name);
  f.ns = ns;
  return f;
}

// An absent cursor stays absent instead of turning into a cursor with a zero value and a blank id,
// which would be a position of its own.
std::optional<st::JobCursor> job_cursor(const std::optional<KeysetCursor>& c) {
  if (!c) return std::nullopt;
  return st::JobCursor{c->value, c->id};
}

}  // namespace

Result<std::vector<Job>> SqlStorage::list_jobs(std::optional<std::int32_t> status, std::optional<std::string> queue,
                                               std::optional<std::string> task_name, std::int64_t limit,
                                               std::int64_t offset, const std::optional<std::string>& ns) {
  // The check for a limit below 1 is left to list_jobs_filtered, so both entry points answer such
  // a limit in the same way.
  return list_jobs_filtered(plain_filter(status, std::move(queue), std::move(task_name), ns), limit, offset);
}

Result<std::vector<Job>> SqlStorage::list_jobs_filtered(const JobFilter& filter, std::int64_t limit,
                                                        std::int64_t offset) {
  // The reason given in list_archived below holds here too: a limit of 0 or -1 ends in an empty
  // success before a connection is checked out.
  if (limit < 1) return std::vector<Job>{};
  return with_conn([&](SqlConn c) { return sql_common::list_jobs(c, filter, limit, offset); });
}

Result<std::vector<Job>> SqlStorage::list_jobs_after(std::optional<std::int32_t> status,
                                                     std::optional<std::string> queue,
                                                     std::optional<std::string> task_name, std::int64_t limit,
                                                     const std::optional<KeysetCursor>& cursor,
                                                     const std::optional<std::string>& ns) {
  return list_jobs_filtered_after(plain_filter(status, std::move(queue), std::move(task_name), ns), limit, cursor);
}

Result<std::vector<Job>> SqlStorage::list_jobs_filtered_after(const JobFilter& filter, std::int64_t limit,
                                                              const std::optional<KeysetCursor>& cursor) {
  // Checked before the cursor is converted, so a limit below 1 gives an empty page whatever the
  // cursor holds.
  if (limit < 1) return std::vector<Job>{};
  return with_conn(
      [&](SqlConn c) { return sql_common::list_jobs_after(c, filter, limit, job_cursor(cursor)); });
}

Result<std::vector<Job>> SqlStorage::list_archived(std::int64_t limit, std::int64_t offset,
                                                   const std::optional<std::string>& ns) {
  // A negative LIMIT would read the whole table on SQLite and fail on PostgreSQL.
  if (limit < 1) return std::vector<Job>{};
  // A negative offset is read as the start of the list: -5 becomes 0, while 20 stays 20. The
  // template argument is spelled out because the literal 0 is an int, and std::max cannot deduce
  // one type from an int64_t and an int.
  return with_conn(
      [&](SqlConn c) { return sql_common::list_archived(c, limit, std::max<std::int64_t>(offset, 0), ns); });
}

Result<std::vector<Job>> SqlStorage::list_archived_after(std::int64_t limit, const std::optional<KeysetCursor>& cursor,
                                                         const std::optional<std::string>& ns) {
  if (limit < 1) return std::vector<Job>{};
  // Archived listings have a cursor type of their own, so job_cursor above cannot be used,
  // although the value and id are copied over in the same way.
  std::optional<st::ArchivedCursor> after;
  if (cursor) after = st::ArchivedCursor{cursor->value, cursor->id};
  return with_conn([&](SqlConn c) { return sql_common::list_archived_after(c, limit, after, ns); });
}

}  // namespace kestal::storage
